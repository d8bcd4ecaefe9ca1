// A component with one class, exporting the four entry points through ComponentModule.
#include "tests/platform/com/test_component.h"

#include "platform/com/component_module.h"
#include "platform/com/errorinfo.h"

namespace {

// The class behind CLSID_TestAdder. Through ISupportErrorInfo it reports that only ITestAdder sets
// error information.
class TestAdder : public mvr::ComObject<TestAdder, ITestAdder, ISupportErrorInfo> {
public:
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum)
            return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    // Hands hr to SetErrorInfoFor along with the description, the class and ITestAdder's iid, and
    // returns what that call gives back.
    HRESULT Fail(BSTR description, HRESULT hr) override {
        return mvr::SetErrorInfoFor(CLSID_TestAdder, mvr::BstrView(description), ITestAdder::iid,
                                    hr);
    }
    // Reports the component's own ModuleLock count, so tests can watch this component's live
    // objects from outside.
    HRESULT ModuleCount(LONG* count) override {
        *count = static_cast<LONG>(mvr::ModuleLock::Count());
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == ITestAdder::iid ? S_OK : S_FALSE;
    }
};

constexpr mvr::ClassRegistration kAdderClass{CLSID_TestAdder, u"Test Adder Class", kTestAdderProgId,
                                             kTestAdderViProgId, u"Both"};
constexpr mvr::ClassEntry kClasses[] = {{kAdderClass, &mvr::CreateClassFactory<TestAdder>}};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
