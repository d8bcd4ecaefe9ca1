/*
 * Fills the host's registry key for tests through static helpers. Each setter builds the full path
 * under kRoot, creates the section if it is missing and writes one value. DeleteValue touches only
 * a section that already exists.
 */
#pragma once
// The component host's registry key as tests fill it: values under
// HKEY_LOCAL_MACHINE\Software\Zarix\QSV_Service, sections given relative to it.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mvr::test {

class HostRegistry {
public:
    static constexpr const char16_t* kRoot = u"Software\\Zarix\\QSV_Service";

    static std::u16string Path(std::u16string_view section) {
        // An empty section gives kRoot itself. The section "Ports" gives kRoot followed by one
        // backslash and "Ports".
        return std::u16string(kRoot) + (section.empty() ? u"" : u"\\") + std::u16string(section);
    }
    // Creates the section; sets the value too when `name` is not null.
    static void SetRaw(std::u16string_view section, const char16_t* name, DWORD type,
                       const void* data, DWORD size) {
        HKEY key = nullptr;
        // A failed create marks the test failed but returns from this helper alone, so the caller
        // goes on and no value is written.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path(section).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (name) {
            EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }
    static void CreateKey(std::u16string_view section) { SetRaw(section, nullptr, 0, nullptr, 0); }
    static void SetString(std::u16string_view section, const char16_t* name,
                          std::u16string_view value) {
        const std::u16string stored(value);
        // The size counts the terminating null: "ab" gives (2 + 1) * 2 = 6 bytes.
        SetRaw(section, name, REG_SZ, stored.c_str(),
               static_cast<DWORD>((stored.size() + 1) * sizeof(char16_t)));
    }
    static void SetNumber(std::u16string_view section, const char16_t* name, DWORD value) {
        SetRaw(section, name, REG_DWORD, &value, sizeof value);
    }
    static void DeleteValue(std::u16string_view section, const char16_t* name) {
        HKEY key = nullptr;
        // A missing section or value is passed over silently, since the delete's result is never
        // checked.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path(section).c_str(), 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueW(key, name);
            RegCloseKey(key);
        }
    }
};

} // namespace mvr::test
