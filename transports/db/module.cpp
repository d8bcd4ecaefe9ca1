// The entry points of KOV_Oracle.
#include "interfaces/classes.h"
#include "platform/com/component_module.h"
#include "transports/db/omct.h"

namespace {

// Registers COMCT under the kOMCT class identifier, created through the generic class factory.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kOMCT, &mvr::CreateClassFactory<mvr4::server::orcl::COMCT>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

// The single module table of this component.
const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
