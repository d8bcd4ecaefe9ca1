/*
 * Writes fixed string values below HKEY_CLASSES_ROOT one entry at a time. Each key is created as
 * needed, and the loop stops at the first registry error.
 */
#include "components/configlog/class_keys.h"

#include "platform/registry/registry.h"

#include <string>

namespace mvr::configlog {

HRESULT WriteClassValues(std::span<const ClassValue> values) {
    for (const auto& value : values) {
        const std::u16string key(value.key);
        HKEY handle = nullptr;
        LONG status =
            RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &handle, nullptr);
        if (status != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
        // An entry with a null name and empty data only creates its key; a null name with data
        // sets the key's default value.
        if (value.name || !value.data.empty()) {
            const std::u16string data(value.data);
            // The byte count includes the terminating NUL, as REG_SZ data expects.
            status = RegSetValueExW(handle, value.name, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(data.c_str()),
                                    static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
        }
        // Closed before the status check, so the key is released even when setting the value
        // failed.
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    }
    return S_OK;
}

} // namespace mvr::configlog
