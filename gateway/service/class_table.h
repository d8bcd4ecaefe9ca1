#pragma once
// The gateway's served classes, BrokerKOV and Admin, and how their class objects are made.
// The one place where the client interface classes are joined to the service.
#include "gateway/service/class_objects.h"

#include <vector>

namespace mvr4::server {

std::vector<ClassObjectEntry> GatewayClassObjects();

} // namespace mvr4::server
