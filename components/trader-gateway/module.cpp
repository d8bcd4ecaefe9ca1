// The entry points of libMVR5_Trader.so.
#include "components/trader-gateway/trader.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

// The single class this library can create, paired with the factory that builds CKOV5_Trader
// objects for it.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kKOV5_Trader, &mvr::CreateClassFactory<mvr::trader::CKOV5_Trader>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

// Hands the host a static description, so the class table lives as long as the library.
const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
