#pragma once
// The gateway's served classes, BrokerKOV and Admin, and how their class objects are made.
// The one place where the client interface classes are joined to the service.
#include "gateway/service/broker/service_views.h"
#include "gateway/service/class_objects.h"

#include <memory>
#include <vector>

namespace mvr4::server {

// Each object the class objects make reaches the service through `module`.
std::vector<ClassObjectEntry> GatewayClassObjects(std::shared_ptr<IServiceModuleView> module);

} // namespace mvr4::server
