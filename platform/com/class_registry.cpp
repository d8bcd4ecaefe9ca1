/*
 * Thin wrappers over the registry API for keys under HKEY_CLASSES_ROOT, used for class activation
 * and registration. Each call opens or creates its key for that call alone and closes it through
 * the Key smart pointer on every return path, so no handle or other state outlives a call. Reads
 * accept either string type and stop at the first NUL. Writes always store REG_SZ with its
 * terminator. Deleting a tree treats an already missing key as success.
 */
#include "platform/com/class_registry.h"

#include "platform/registry/registry.h"

#include <memory>

namespace mvr::com_detail {

namespace {

struct KeyCloser {
    void operator()(HKEY__* key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<HKEY__, KeyCloser>;

} // namespace

LONG ReadClassString(std::u16string_view subkey, const char16_t* name, std::u16string* value,
                     DWORD* value_type) {
    const std::u16string path(subkey);
    HKEY raw = nullptr;
    if (const LONG err = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &raw))
        return err;
    const Key key(raw);
    // Another writer may lengthen the value between asking its size and reading it:
    // read again with the size the short read reported.
    constexpr int kAttempts = 4;
    DWORD type = REG_NONE;
    DWORD size = 64 * sizeof(char16_t);
    std::u16string text;
    LONG err = static_cast<LONG>(ERROR_MORE_DATA);
    for (int attempt = 0; err == static_cast<LONG>(ERROR_MORE_DATA) && attempt < kAttempts;
         ++attempt) {
        // Allows one character beyond the reported size, so the first pass of 64 characters gets
        // 65 characters (130 bytes). A short read sets `size` to the bytes needed, and the next
        // pass is sized from that.
        text.assign(size / sizeof(char16_t) + 1, u'\0');
        size = static_cast<DWORD>(text.size() * sizeof(char16_t));
        err = RegQueryValueExW(key.get(), name, nullptr, &type,
                               reinterpret_cast<BYTE*>(text.data()), &size);
    }
    // After four ERROR_MORE_DATA answers in a row, that error is returned.
    if (err)
        return err;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return static_cast<LONG>(ERROR_INVALID_DATA);
    // Example: "abc" stored with its terminator reports 8 bytes, which gives 4 characters; the NUL
    // search below then leaves "abc".
    text.resize(size / sizeof(char16_t));
    // Stored strings carry their terminator; the text ends at the first NUL.
    if (const auto nul = text.find(u'\0'); nul != std::u16string::npos)
        text.resize(nul);
    *value = std::move(text);
    if (value_type)
        *value_type = type;
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG WriteClassString(std::u16string_view subkey, const char16_t* name, std::u16string_view value) {
    const std::u16string path(subkey);
    HKEY raw = nullptr;
    if (const LONG err =
            RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &raw, nullptr))
        return err;
    const Key key(raw);
    const std::u16string data(value);
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

LONG DeleteClassTree(std::u16string_view subkey) {
    const std::u16string path(subkey);
    const LONG err = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return err == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? static_cast<LONG>(ERROR_SUCCESS) : err;
}

std::u16string ClsidKey(const GUID& clsid, std::u16string_view leaf) {
    std::u16string key = u"CLSID\\" + FormatGuidW(clsid);
    if (!leaf.empty()) {
        key += u'\\';
        key += leaf;
    }
    return key;
}

} // namespace mvr::com_detail
