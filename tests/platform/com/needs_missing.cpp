// A component library that needs a library the loader cannot find (it is built
// without a search path to it).
#include "tests/platform/com/test_component.h"

#include "platform/com/component_module.h"

int MissingDependencyValue(); // defined in the library that is not found

namespace {

class NeedsMissing : public mvr::ComObject<NeedsMissing, ITestAdder> {
public:
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b + MissingDependencyValue();
        return S_OK;
    }
    HRESULT Fail(BSTR, HRESULT hr) override { return hr; }
    HRESULT ModuleCount(LONG* count) override {
        *count = 0;
        return S_OK;
    }
};

constexpr mvr::ClassEntry kClasses[] = {
    {{CLSID_TestAdder, u"Needs a missing library", u"MvrTest.NeedsMissing.1", u""},
     &mvr::CreateClassFactory<NeedsMissing>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
