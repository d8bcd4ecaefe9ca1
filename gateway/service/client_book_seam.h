#pragma once
// The one place that names the gateway's client book type and makes it: the service
// module, the connections (through IClientBook) and the client interface classes all use
// ServiceClientBook. What the module needs of it: Initialize, Terminate and the
// IClientBook notices (NotifyAdminsError for reports to the administrators).
#include "gateway/service/clients/user_book.h"

#include <memory>

namespace mvr4::server {

using ServiceClientBook = UserBook;

// A new book for one run, lent the module and the service key (which outlive it);
// `algo_broker` makes the broker objects of its algorithmic clients.
std::shared_ptr<ServiceClientBook> MakeClientBook(mvr4::CKOVModule& module, HKEY service_key,
                                                  AlgoBrokerFactory algo_broker);

} // namespace mvr4::server
