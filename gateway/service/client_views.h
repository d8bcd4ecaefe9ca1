#pragma once
// The gateway's own book, connection table and module behind the narrow views the client
// interface classes take (service_views.h).
#include "gateway/service/service_access.h"

#include <memory>

namespace mvr4::server {

class KOV_ServiceModule;

// A run's views: the book's and the table's hold them for as long as a call holds the view;
// the queries read the run's data log in `directory`.
ClientViews MakeClientViews(std::shared_ptr<ServiceClientBook> book,
                            std::shared_ptr<Connectivity> connectivity, mvr4::CKOVModule& module,
                            std::string directory, std::shared_ptr<const DataLog> today);

// The module's view; it reads each run's views from `access` as they are published.
std::shared_ptr<IServiceModuleView> MakeServiceModuleView(KOV_ServiceModule& module,
                                                          ServiceAccess& access);

} // namespace mvr4::server
