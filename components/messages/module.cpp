// The entry points of the message component. Only the message class is made from
// outside; its field snapshots are made by the message itself.
#include "components/messages/message.h"
#include "components/messages/registration.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kParcel, &mvr::CreateClassFactory<mvr::parcel::CMessage>},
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
    HRESULT hr = kModule.RegisterServer();
    if (SUCCEEDED(hr))
        hr = mvr::parcel::RegisterTypeLibValue();
    if (FAILED(hr))
        kModule.UnregisterServer();
    return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return kModule.UnregisterServer();
}
