// The entry points of libListenerTestTrader.so.
#include "platform/com/component_module.h"
#include "session_trader.h"

namespace {

// The single entry pairs the session trader's class key with the factory template instantiated for
// CSessionTrader.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::listeners::test::kSessionTrader,
     &mvr::CreateClassFactory<mvr::listeners::test::CSessionTrader>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

// Hands the host this module's constant class table.
const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
