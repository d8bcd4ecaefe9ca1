// The entry points of the FIX codec component.
#include "components/codec-fix/fix_protocol.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kFIX_Protocol, &mvr::CreateClassFactory<mvr::fix::CFIX_Protocol>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
