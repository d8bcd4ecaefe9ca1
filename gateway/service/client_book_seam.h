#pragma once
// The one place that names the gateway's client book type and makes it: the service
// module, the connections (through IClientBook) and the client interface classes all use
// ServiceClientBook. What the module needs of it: Initialize, Terminate and the
// IClientBook notices (NotifyAdminsError for reports to the administrators).
#include "gateway/service/minimal_client_book.h"

#include <memory>

namespace mvr4::server {

using ServiceClientBook = MinimalClientBook;

// A new book for one run, lent the service key (which outlives it).
std::shared_ptr<ServiceClientBook> MakeClientBook(HKEY service_key);

} // namespace mvr4::server
