// The four entry points every component library exports, over the module the component
// names with mvr::ThisComponent(). Compiled into each component, not into mvr_com.
#include "platform/com/component_module.h"

extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return mvr::ThisComponent().GetClassObject(clsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return mvr::ThisComponent().CanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return mvr::ThisComponent().RegisterServer();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return mvr::ThisComponent().UnregisterServer();
}
