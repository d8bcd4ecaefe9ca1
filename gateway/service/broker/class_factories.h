#pragma once
// The class objects the gateway registers with the remote-object layer for
// KOV_Service.Broker.1 and KOV_Service.Admin.1. Each object they make takes its weak
// references to the client book and the connection table from the service module when
// it is created.
#include "gateway/service/broker/service_views.h"

#include "platform/com/unknown.h"

#include <memory>

namespace mvr4::server {

mvr::ComPtr<IClassFactory> MakeBrokerKOVFactory(std::shared_ptr<IServiceModuleView> module);
mvr::ComPtr<IClassFactory> MakeAdminFactory(std::shared_ptr<IServiceModuleView> module);

} // namespace mvr4::server
