// The entry points of libBaseJournal.so.
#include "components/configlog/base_journal.h"
#include "components/configlog/class_keys.h"
#include "interfaces/classes.h"
#include "platform/com/component_module.h"

namespace {

using mvr::configlog::CBaseJournal;
using mvr::configlog::ClassValue;

constexpr mvr::ClassEntry kClasses[] = {
    {mvr::classes::kBaseJournal, &mvr::CreateClassFactory<CBaseJournal>},
};
constexpr mvr::ComponentModule kModule{kClasses};

constexpr ClassValue kExtraValues[] = {
    {u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\Programmable", nullptr, u""},
    {u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\Implemented Categories\\"
     u"{4E538CD1-1A1B-4b7e-A69E-1B74E9E44D18}",
     nullptr, u""},
    {u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\TypeLib", nullptr,
     u"{6E70FA45-8FE4-4387-9020-9BDBEDDC6E9E}"},
    {u"Component Categories\\{4E538CD1-1A1B-4b7e-A69E-1B74E9E44D18}", u"0",
     u"QSV_Service Config and Logging Components"},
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

// The category key is shared with other classes and stays.
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return kModule.UnregisterServer();
}
