#pragma once
// A gateway configuration in the test's own registry file: the service key with its
// LogDirectory, the `private` key and the three connection sections (each with its own
// `private`), all inactive, and this machine as the one valid client (slot '1'). Tests add
// or remove what they look at.
#include "gateway/service/service_config.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr4::server::service_test {

// This machine's short name, as a client on it names itself.
inline std::u16string ClientMachine() {
    const std::string machine = mvr::eventlog::MachineName();
    return mvr::text::FromUtf8(machine.substr(0, machine.find('.')));
}

inline HKEY CreateKey(HKEY parent, std::u16string_view name) {
    const std::u16string owned(name);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, owned.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

class ServiceRegistry {
public:
    explicit ServiceRegistry(const mvr::test::TempDir& dir) {
        root_.reset(CreateKey(HKEY_LOCAL_MACHINE, kServiceKeyPath));
        SetString(u"LogDirectory", mvr::text::FromUtf8(dir.Path().string()));
        SetString(u"ValidClients", ClientMachine() + u":1");
        mvr::registry::UniqueKey(CreateKey(root_.get(), u"private"));
        for (const auto name : kSectionNames) {
            const mvr::registry::UniqueKey section(CreateKey(root_.get(), name));
            mvr::registry::UniqueKey(CreateKey(section.get(), u"private"));
        }
    }
    HKEY Root() const { return root_.get(); }

    void SetString(const char16_t* name, std::u16string_view value, HKEY key = nullptr) {
        ASSERT_EQ(mvr::registry::SetStringValue(key ? key : root_.get(), name, value),
                  ERROR_SUCCESS);
    }
    void SetDword(const char16_t* name, DWORD value, HKEY key = nullptr) {
        ASSERT_EQ(mvr::registry::SetDWORDValue(key ? key : root_.get(), name, value),
                  ERROR_SUCCESS);
    }
    void Delete(const char16_t* name) { RegDeleteValueW(root_.get(), name); }
    void DeleteKey(std::u16string_view name) {
        const std::u16string owned(name);
        ASSERT_EQ(RegDeleteTreeW(root_.get(), owned.c_str()), ERROR_SUCCESS);
    }
    // The section's key, or its private key.
    mvr::registry::UniqueKey Section(std::u16string_view name, bool private_key = false) {
        mvr::registry::UniqueKey section(CreateKey(root_.get(), name));
        if (!private_key)
            return section;
        return mvr::registry::UniqueKey(CreateKey(section.get(), u"private"));
    }

private:
    mvr::registry::UniqueKey root_;
};

} // namespace mvr4::server::service_test
