// The entry points of the InboundLink component.
#include "components/listeners/server_listener.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

// Registers CServerListener's class factory under the InboundLink class id. A ComponentModule
// serves the objects it can make from entries like this one.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kInboundLink, &mvr::CreateClassFactory<mvr::listeners::CServerListener>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
