// A component library whose class objects report success without an object.
#include "tests/platform/com/faulty_component.h"

#include "platform/com/component_module.h"

namespace {

// Reports S_OK while writing a null object pointer.
HRESULT NoClassObject(REFIID, void** ppv) {
    *ppv = nullptr;
    return S_OK;
}

// A real factory whose CreateInstance also reports S_OK with a null instance.
class NullInstanceFactory : public mvr::ComObject<NullInstanceFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown*, REFIID, void** ppv) override {
        *ppv = nullptr;
        return S_OK;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Creates a fresh factory and returns it through QueryInterface for the requested interface.
HRESULT MakeNullInstanceFactory(REFIID riid, void** ppv) {
    return NullInstanceFactory::Create()->QueryInterface(riid, ppv);
}

// Each entry pairs class registration data with the function that produces its class object.
constexpr mvr::ClassEntry kClasses[] = {
    {{CLSID_NullClassObject, u"No class object", u"MvrTest.NoClassObject.1", u""}, &NoClassObject},
    {{CLSID_NullInstance, u"No instance", u"MvrTest.NoInstance.1", u""}, &MakeNullInstanceFactory},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

// The module this library exposes, built from the two faulty entries.
const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
