// The entry points of libDbTrader.so.
#include "components/trader-db/db_trader.h"
#include "components/trader-db/trader_class.h"
#include "platform/com/component_module.h"

namespace {

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::dbtrader::kDbTraderClass, &mvr::CreateClassFactory<mvr::dbtrader::CDbTrader>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
