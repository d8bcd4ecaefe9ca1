/*
 * Gives each test its own temporary registry and event log, and registers a component by loading
 * its library and calling DllRegisterServer. The component is then created by CLSID through
 * CoCreateInstance. SetUp must run before Create or any value helper, because they all work inside
 * the environment that temp_ holds. TearDown resets temp_ to end it. The static helpers write
 * values below HKEY_LOCAL_MACHINE with exact types and byte counts, so tests can store malformed
 * data.
 */
#pragma once
// A test registry and event log of its own, the component registered through its
// DllRegisterServer and created by CLSID, and helpers to write configuration values.
#include "interfaces/config_and_report.h"
#include "platform/com/activation.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mvr::configlog::test {

// Root key under which every Path() is built.
inline constexpr const char16_t* kRoot = u"Software\\Zarix\\QSV_Service";

// Describes one component for parameterised tests. library is the path given to dlopen, and
// ownSection is the component's settings section relative to kRoot.
struct Component {
    const char* name;
    CLSID clsid;
    const char* library;
    const char16_t* ownSection; // Loggers\{CLSID}
};

// Lets gtest print a parameter as its name rather than as raw bytes.
inline void PrintTo(const Component& component, std::ostream* out) {
    *out << component.name;
}

inline const Component kBaseJournal{"BaseJournal", Guid("{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}"),
                                    BASE_JOURNAL_LIBRARY,
                                    u"Loggers\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}"};
inline const Component kSpoolJournal{"SpoolJournal", Guid("{72ED479C-81D2-4E6E-A589-369D713DA0F8}"),
                                     SPOOL_JOURNAL_LIBRARY,
                                     u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}"};

class JournalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // One environment per test, so registry values and events never carry over between tests.
        temp_.emplace("configlog", mvr::test::TempEnv::RegistryAndEventLog);
        dir_ = temp_->Path();
        eventLog_ = temp_->EventLog();
    }
    void TearDown() override { temp_.reset(); }

    // Returns E_FAIL if the library or the export cannot be found. Any export found is called
    // through the DllRegisterServerFn signature.
    static HRESULT CallExport(const Component& component, const char* name) {
        void* library = ::dlopen(component.library, RTLD_NOW);
        if (!library)
            return E_FAIL;
        auto* entry = reinterpret_cast<DllRegisterServerFn>(::dlsym(library, name));
        return entry ? entry() : E_FAIL;
    }

    // Registers the component and creates one object of it by CLSID.
    ComPtr<IConfigAndReport> Create(const Component& component) {
        // EXPECT rather than ASSERT, so a failed registration is reported and creation is still
        // tried.
        EXPECT_EQ(CallExport(component, "DllRegisterServer"), S_OK);
        ComPtr<IConfigAndReport> object;
        EXPECT_EQ(CoCreateInstance(component.clsid, nullptr, CLSCTX_INPROC_SERVER,
                                   IConfigAndReport::iid, object.PutVoid()),
                  S_OK);
        return object;
    }

    // For example, u"Schedulers\\S1" becomes kRoot, a backslash, then Schedulers\S1.
    static std::u16string Path(std::u16string_view section) {
        return std::u16string(kRoot) + u"\\" + std::u16string(section);
    }

    static void CreateKey(const std::u16string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The byte count is passed through unchanged, so callers can store odd sizes or strings
    // without a NUL. The key is created if it does not exist.
    static void SetRaw(const std::u16string& path, const char16_t* name, DWORD type,
                       const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The size includes the terminating NUL: "abc" is stored as (3 + 1) * 2 = 8 bytes.
    static void SetString(const std::u16string& path, const char16_t* name,
                          std::u16string_view value, DWORD type = REG_SZ) {
        const std::u16string stored(value);
        SetRaw(path, name, type, stored.c_str(),
               static_cast<DWORD>((stored.size() + 1) * sizeof(char16_t)));
    }

    static void SetNumber(const std::u16string& path, const char16_t* name, DWORD value) {
        SetRaw(path, name, REG_DWORD, &value, sizeof value);
    }

    std::vector<eventlog::Entry> Events() const { return eventlog::ReadEntries(eventLog_); }

    // Reads in binary mode so "\r\n" line ends reach the comparison unchanged.
    static std::string ReadAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    std::string eventLog_;
};

} // namespace mvr::configlog::test
