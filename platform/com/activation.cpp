// Creating objects by CLSID: the class registry names the component library, which
// is loaded once and asked for a class object through its DllGetClassObject.
#include "platform/com/activation.h"

#include "platform/com/bstr.h"
#include "platform/com/class_registry.h"
#include "platform/com/errorinfo.h"
#include "platform/com/library_check.h"
#include "platform/com/utf8.h"
#include "platform/registry/registry.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

using mvr::com_detail::ClsidKey;
using mvr::com_detail::ReadClassString;

HRESULT ClassRegistryError(LONG err) {
    return err == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB;
}

// Leaves the reason where the caller's error report can find it.
HRESULT LoadFailure(HRESULT hr, const std::string& path, std::string_view reason) {
    std::u16string text = u"Cannot load component library " + mvr::com_detail::WidenUtf8(path);
    if (!reason.empty()) {
        text += u": ";
        text += mvr::com_detail::WidenUtf8(reason);
    }
    return mvr::SetErrorInfoText(u"", text, IClassFactory::iid, hr);
}

// The loader names a library it could not find (the one asked for or one it needs)
// with the text of ENOENT.
HRESULT LoaderFailure(std::string_view reason) {
    return reason.find(std::strerror(ENOENT)) != std::string_view::npos ? CO_E_DLLNOTFOUND
                                                                        : CO_E_ERRORINDLL;
}

// Component libraries stay loaded for the life of the process (RTLD_NODELETE), so a
// class object or instance can never outlive its code.
class LoadedLibraries {
public:
    HRESULT EntryPoint(const std::string& path, DllGetClassObjectFn* fn) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(path); it != entries_.end()) {
                *fn = it->second;
                return S_OK;
            }
        }
        // Checked before every first load: the code once loaded is what runs from then on.
        const auto check = mvr::com_detail::CheckComponentLibrary(path);
        if (FAILED(check.hr))
            return LoadFailure(check.hr, path, check.reason);
        // dlopen runs the library's initialisers, which may create objects in turn:
        // no lock of ours is held meanwhile. A second load of the same path is
        // harmless, the loader counts it.
        void* handle = dlopen(check.load_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            const char* error = dlerror();
            const std::string_view reason = error ? error : "";
            return LoadFailure(LoaderFailure(reason), path, reason);
        }
        auto* entry = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        if (!entry)
            return LoadFailure(CO_E_ERRORINDLL, path, "no DllGetClassObject");
        std::lock_guard lock(mutex_);
        entries_.emplace(path, entry);
        *fn = entry;
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::map<std::string, DllGetClassObjectFn> entries_;
};

LoadedLibraries& Libraries() {
    static LoadedLibraries libraries;
    return libraries;
}

bool IsProgIdText(std::u16string_view text) {
    // A ProgID names one key directly under HKCR: a backslash would reach below it.
    return !text.empty() && text.find(u'\\') == std::u16string_view::npos && text.front() != u'{';
}

std::u16string_view TextOf(LPCOLESTR text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

// Braced GUID text only; a wider character never passes for the digit it narrows to.
std::optional<GUID> ParseBracedGuid(std::u16string_view text) {
    if (text.size() != 38 || text.front() != u'{')
        return std::nullopt;
    std::string narrow;
    for (char16_t c : text) {
        if (c >= 0x80)
            return std::nullopt;
        narrow += static_cast<char>(c);
    }
    return mvr::ParseGuid(narrow);
}

HRESULT ReturnString(std::u16string_view text, LPOLESTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

} // namespace

HRESULT CoInitializeEx(void*, DWORD) {
    return S_OK;
}

void CoUninitialize() {}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    std::u16string server;
    DWORD type = REG_SZ;
    if (const LONG err =
            ReadClassString(ClsidKey(clsid, u"InprocServer32"), nullptr, &server, &type))
        return ClassRegistryError(err);
    if (server.empty())
        return CO_E_DLLNOTFOUND;
    std::string path = mvr::com_detail::NarrowUtf8(server);
    if (type == REG_EXPAND_SZ)
        path = mvr::com_detail::ExpandEnvironment(path);
    DllGetClassObjectFn entry = nullptr;
    if (const HRESULT hr = Libraries().EntryPoint(path, &entry); FAILED(hr))
        return hr;
    const HRESULT hr = entry(clsid, riid, ppv);
    if (SUCCEEDED(hr) && !*ppv)
        return LoadFailure(CO_E_ERRORINDLL, path,
                           "DllGetClassObject reported success without an object");
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    mvr::ComPtr<IClassFactory> factory;
    if (const HRESULT hr =
            CoGetClassObject(clsid, context, nullptr, IClassFactory::iid, factory.PutVoid());
        FAILED(hr))
        return hr;
    const HRESULT hr = factory->CreateInstance(outer, riid, ppv);
    if (SUCCEEDED(hr) && !*ppv)
        return mvr::SetErrorInfoText(u"", u"The class object reported success without an object",
                                     IClassFactory::iid, CO_E_ERRORINDLL);
    return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
    if (!progid || !clsid)
        return E_INVALIDARG;
    *clsid = GUID_NULL;
    std::u16string name(progid);
    if (!IsProgIdText(name))
        return CO_E_CLASSSTRING;
    std::u16string text;
    LONG err = ReadClassString(name + u"\\CLSID", nullptr, &text);
    if (err == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        // A version-independent ProgID may name its class only through CurVer.
        std::u16string current;
        if (ReadClassString(name + u"\\CurVer", nullptr, &current) == 0 && IsProgIdText(current))
            err = ReadClassString(current + u"\\CLSID", nullptr, &text);
    }
    if (err != static_cast<LONG>(ERROR_SUCCESS))
        return err == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? CO_E_CLASSSTRING
                                                              : REGDB_E_READREGDB;
    const auto parsed = ParseBracedGuid(text);
    if (!parsed)
        return REGDB_E_CLASSNOTREG;
    *clsid = *parsed;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!clsid)
        return E_INVALIDARG;
    *clsid = GUID_NULL;
    const std::u16string_view view = TextOf(text);
    if (view.empty())
        return CO_E_CLASSSTRING;
    if (view.front() == u'{') {
        const auto parsed = ParseBracedGuid(view);
        if (!parsed)
            return CO_E_CLASSSTRING;
        *clsid = *parsed;
        return S_OK;
    }
    const HRESULT hr = CLSIDFromProgID(text, clsid);
    return hr == REGDB_E_CLASSNOTREG ? CO_E_CLASSSTRING : hr;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid) {
    if (!progid)
        return E_INVALIDARG;
    *progid = nullptr;
    std::u16string text;
    if (const LONG err = ReadClassString(ClsidKey(clsid, u"ProgID"), nullptr, &text))
        return ClassRegistryError(err);
    return ReturnString(text, progid);
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text)
        return E_INVALIDARG;
    return ReturnString(mvr::FormatGuidW(clsid), text);
}

void CoTaskMemFree(void* p) {
    SysFreeString(static_cast<BSTR>(p));
}
