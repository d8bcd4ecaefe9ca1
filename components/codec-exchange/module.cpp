// The entry points of the exchange codec component.
#include "components/codec-exchange/exchange_protocol.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kCTCI3_Protocol, &mvr::CreateClassFactory<mvr::xc::RUZUV3_Protocol>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
