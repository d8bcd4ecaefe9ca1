/*
 * Builds the BrokerKOV and Admin class-object entries; each maker lambda holds its own copy of the
 * shared module view, keeping the view alive for every factory it makes.
 */
#include "gateway/service/class_table.h"

#include "gateway/service/broker/class_factories.h"
#include "interfaces/classes.h"

namespace mvr4::server {

std::vector<ClassObjectEntry> GatewayClassObjects(std::shared_ptr<IServiceModuleView> module) {
    return {
        {mvr::classes::kBrokerKOV.clsid, [module] { return MakeBrokerKOVFactory(module); }},
        {mvr::classes::kAdmin.clsid, [module] { return MakeAdminFactory(module); }},
    };
}

} // namespace mvr4::server
