// The entry points of KOV_RARE and its module object.
#include "gateway/module/kov_module.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"
#include "transports/tcp/mct_tcp.h"

namespace mvr4::server::rare {

// The transport reports only to its sink; the module object exists so that the
// component carries the same reporting as the gateway it is loaded into.
CKOVModule& RAREModule() {
    static CKOVModule module(u"KOV_RARE");
    return module;
}

} // namespace mvr4::server::rare

namespace {

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kMCT_TCP, &mvr::CreateClassFactory<mvr4::server::rare::CMCT>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
