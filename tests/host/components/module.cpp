// The entry points of libHostTestComponents.so, and a way for tests to end every
// scripted hang at once.
#include "platform/com/component_module.h"
#include "test_listener.h"
#include "test_trader.h"

namespace {

using mvr::host::test::CTestListener;
using mvr::host::test::CTestTrader;

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::host::test::kTestListener, &mvr::CreateClassFactory<CTestListener>},
    {mvr::host::test::kTestTrader, &mvr::CreateClassFactory<CTestTrader>},
};

constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}

extern "C" __attribute__((visibility("default"))) void HostTestReleaseHangs() {
    mvr::host::test::ReleaseHangs();
}
