// The entry points of libDbTrader.so.
#include "components/trader-db/db_trader.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

// Registers CDbTrader's class factory under the DbTrader class id. ThisComponent hands out this
// one-entry table through kModule.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kDbTrader, &mvr::CreateClassFactory<mvr::dbtrader::CDbTrader>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
