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

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return kModule.GetClassObject(clsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return kModule.CanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return kModule.RegisterServer();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return kModule.UnregisterServer();
}
