// The entry points of the OutboundLink component.
#include "components/listeners/client_listener.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

// The component's one class: the OutboundLink id maps to a factory that makes CClientListener
// objects.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kOutboundLink, &mvr::CreateClassFactory<mvr::listeners::CClientListener>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

// Every caller gets the same static module and its class table.
const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
