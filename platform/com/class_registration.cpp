// Writing and removing a class's keys under HKCR (what DllRegisterServer and
// DllUnregisterServer do for each class of a component).
#include "platform/com/activation.h"

#include "platform/com/class_registry.h"
#include "platform/com/utf8.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <vector>

namespace mvr {

namespace {

using com_detail::ClsidKey;
using com_detail::DeleteClassTree;
using com_detail::ReadClassString;
using com_detail::WriteClassString;

// One registry string to write: value `name` of HKCR\<key>. `data` is borrowed from the
// registration or from strings in RegisterClass that stay alive until WriteAll returns.
struct Value {
    std::u16string key;
    const char16_t* name; // null: the key's default value
    std::u16string_view data;
};

// Writes in vector order and stops at the first failure, leaving the earlier values in place. The
// Win32 error is turned into an HRESULT.
HRESULT WriteAll(const std::vector<Value>& values) {
    for (const auto& v : values) {
        if (const LONG err = WriteClassString(v.key, v.name, v.data))
            return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
    }
    return S_OK;
}

// Removes a ProgID key unless it now belongs to another class.
LONG DeleteProgId(std::u16string_view progid, const std::u16string& clsid_text) {
    // An empty ProgID has nothing to remove, and one with a backslash would name a nested key, so
    // both are skipped and count as success.
    if (progid.empty() || progid.find(u'\\') != std::u16string_view::npos)
        return 0;
    std::u16string owner;
    const std::u16string key(progid);
    // If the ProgID's CLSID value cannot be read or is empty, the key is deleted anyway; otherwise
    // the two are compared as parsed GUIDs rather than as text.
    if (ReadClassString(key + u"\\CLSID", nullptr, &owner) == 0 && !owner.empty()) {
        const auto a = ParseGuid(std::string(owner.begin(), owner.end()));
        const auto b = ParseGuid(std::string(clsid_text.begin(), clsid_text.end()));
        if (a != b)
            return 0;
    }
    return DeleteClassTree(key);
}

// An empty ProgID passes, since it just means that no ProgID is registered.
bool ValidProgId(std::u16string_view progid) {
    return progid.find(u'\\') == std::u16string_view::npos;
}

} // namespace

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return {};
    // The loader names a library by the path it was found at; for the program itself
    // it only has argv[0], which need not be a path at all.
    const bool is_path = std::string_view(info.dli_fname).find('/') != std::string_view::npos;
    const char* name = is_path ? info.dli_fname : "/proc/self/exe";
    // realpath resolves symlinks and relative parts; if it fails, the loader's own name is
    // returned unchanged.
    const std::unique_ptr<char, decltype(&std::free)> full(realpath(name, nullptr), &std::free);
    return full ? std::string(full.get()) : std::string(info.dli_fname);
}

// Example: with progid "QSV_Service.Parcel.1" and version-independent "QSV_Service.Parcel", up to
// ten values are written. The last one is QSV_Service.Parcel\CurVer = "QSV_Service.Parcel.1".
HRESULT RegisterClass(const ClassRegistration& cls, std::string_view module_path) {
    if (module_path.empty() || !ValidProgId(cls.progid) ||
        !ValidProgId(cls.version_independent_progid))
        return E_INVALIDARG;
    const std::u16string clsid_text = FormatGuidW(cls.clsid);
    const std::u16string server = com_detail::WidenUtf8(module_path);
    const std::u16string inproc = ClsidKey(cls.clsid, u"InprocServer32");
    std::vector<Value> values{
        {ClsidKey(cls.clsid), nullptr, cls.description},
        {inproc, nullptr, server},
    };
    // An empty threading model writes no ThreadingModel value at all.
    if (!cls.threading_model.empty())
        values.push_back({inproc, u"ThreadingModel", cls.threading_model});
    if (!cls.progid.empty()) {
        const std::u16string progid(cls.progid);
        values.push_back({ClsidKey(cls.clsid, u"ProgID"), nullptr, cls.progid});
        values.push_back({progid, nullptr, cls.description});
        values.push_back({progid + u"\\CLSID", nullptr, clsid_text});
    }
    if (!cls.version_independent_progid.empty()) {
        const std::u16string vi(cls.version_independent_progid);
        values.push_back({ClsidKey(cls.clsid, u"VersionIndependentProgID"), nullptr,
                          cls.version_independent_progid});
        values.push_back({vi, nullptr, cls.description});
        values.push_back({vi + u"\\CLSID", nullptr, clsid_text});
        if (!cls.progid.empty())
            values.push_back({vi + u"\\CurVer", nullptr, cls.progid});
    }
    return WriteAll(values);
}

HRESULT UnregisterClass(const ClassRegistration& cls) {
    const std::u16string clsid_text = FormatGuidW(cls.clsid);
    LONG err = DeleteProgId(cls.version_independent_progid, clsid_text);
    // Each removal is tried even after an earlier failure; only the first error is reported.
    if (const LONG e = DeleteProgId(cls.progid, clsid_text); !err)
        err = e;
    if (const LONG e = DeleteClassTree(ClsidKey(cls.clsid)); !err)
        err = e;
    return err ? HRESULT_FROM_WIN32(static_cast<DWORD>(err)) : S_OK;
}

} // namespace mvr
