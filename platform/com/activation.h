#pragma once
// Creating components by CLSID through the class registry, and the registration
// entry points every component exports.
//
// HKCR\CLSID\{clsid}\InprocServer32 (default value) names the shared library; it is
// loaded once per process with dlopen and asked through its exported
// DllGetClassObject. Libraries are never unloaded while the process runs.
// platform/com/component_module.h implements a component's exports from a table.
#include "platform/com/unknown.h"

#include <string>
#include <string_view>

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

HRESULT CoInitializeEx(void* reserved, DWORD flags); // no-op, S_OK
void CoUninitialize();                               // no-op

// Only in-process servers are created here (CLSCTX_INPROC_SERVER in `context`); an
// unregistered class gives REGDB_E_CLASSNOTREG. The library named by InprocServer32
// (REG_EXPAND_SZ values expanded first) is loaded only when it is safe to (see
// platform/com/library_check.h), else E_ACCESSDENIED. A library that is missing, or
// that needs one that is missing, gives CO_E_DLLNOTFOUND; one that cannot be loaded,
// lacks DllGetClassObject or answers success without an object CO_E_ERRORINDLL. The
// reason is left as the thread's error information.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID riid, void** ppv);
// Braced GUID text, or a ProgID registered under HKCR; CO_E_CLASSSTRING otherwise.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
// The ProgID registered for a class (HKCR\CLSID\{clsid}\ProgID); REGDB_E_CLASSNOTREG
// when there is none. The text returned by this and StringFromCLSID is a BSTR: free it
// with CoTaskMemFree (as on Windows) or SysFreeString, which are the same here.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
void CoTaskMemFree(void* p); // frees what ProgIDFromCLSID and StringFromCLSID return

// Signatures of the entry points each component exports with C linkage.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

namespace mvr {

// What a component class registers under HKCR.
struct ClassRegistration {
    CLSID clsid;
    std::u16string_view description;                // default value of the CLSID key
    std::u16string_view progid;                     // "QSV_Service.Parcel.1"
    std::u16string_view version_independent_progid; // "QSV_Service.Parcel"
    std::u16string_view threading_model = u"Free";
};

// The path of the shared library that contains `address` (dladdr).
std::string ModulePathOf(const void* address);

// Writes HKCR\CLSID\{clsid} (default value description, ProgID,
// VersionIndependentProgID, InprocServer32 = module_path with ThreadingModel) and
// HKCR\<progid>\CLSID, HKCR\<vi-progid>\CLSID and CurVer.
HRESULT RegisterClass(const ClassRegistration& cls, std::string_view module_path);
// Removes what RegisterClass wrote; a ProgID key that now names another class is kept.
HRESULT UnregisterClass(const ClassRegistration& cls);

// A class factory that creates `T` (default-constructible ComObject) and queries it.
template <class T> class ClassFactory : public ComObject<ClassFactory<T>, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        try {
            auto obj = T::Create();
            return obj->QueryInterface(riid, ppv);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT LockServer(BOOL lock) override {
        lock ? ModuleLock::Lock() : ModuleLock::Unlock();
        return S_OK;
    }
};

} // namespace mvr
