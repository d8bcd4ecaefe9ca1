// The entry points of libSpoolJournal.so.
#include "components/configlog/class_keys.h"
#include "components/configlog/spool_journal.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

using mvr::configlog::ClassValue;
using mvr::configlog::CSpoolJournal;

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kSpoolJournal, &mvr::CreateClassFactory<CSpoolJournal>},
};
constexpr mvr::ComponentModule kModule{kClasses};

constexpr ClassValue kExtraValues[] = {
    {u"CLSID\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}\\TypeLib", nullptr,
     u"{0D836045-8476-46A9-91AD-128492B71239}"},
};

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return kModule.GetClassObject(clsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return kModule.CanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    if (const HRESULT hr = kModule.RegisterServer(); FAILED(hr))
        return hr;
    if (const HRESULT hr = mvr::configlog::WriteClassValues(kExtraValues); FAILED(hr)) {
        kModule.UnregisterServer();
        return hr;
    }
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return kModule.UnregisterServer();
}
