/*
 * Sets up a temporary directory and registry file path in SetUp and drops them in TearDown, then
 * offers helpers the registry tests share: exact byte file I/O, key creation under
 * HKEY_LOCAL_MACHINE, UTF-16LE string data and value set and get wrappers. Tests usually write
 * file bytes, call the registry API, then compare ReadFile output or the values read back. The
 * helpers report failures through gtest expectations or assertions inside themselves, so a failed
 * call marks the test failed but hands control back to it.
 */
#pragma once
// Each test gets its own registry file in a fresh temporary directory.
#include "platform/registry/registry.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mvr::registry::test {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("mvr-reg", mvr::test::TempEnv::Registry);
        dir_ = temp_->Path();
        path_ = temp_->Registry();
    }
    void TearDown() override { temp_.reset(); }

    // Binary mode lets CRLF, BOMs and UTF-16 bytes reach disk exactly as given; the file is
    // truncated first.
    void WriteFile(std::string_view bytes) const {
        std::ofstream out(path_, std::ios::binary);
        out << bytes;
    }
    // Reads the whole file in binary so tests can compare exact bytes.
    std::string ReadFile() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Creates (or opens) a key below HKEY_LOCAL_MACHINE with all access.
    static HKEY Create(const char16_t* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    // REG_SZ data form: UTF-16LE plus a two-byte NUL, so u"ab" gives 61 00 62 00 00 00.
    static std::vector<BYTE> Sz(std::u16string_view text) {
        std::vector<BYTE> out;
        for (char16_t c : text) {
            out.push_back(static_cast<BYTE>(c));
            out.push_back(static_cast<BYTE>(c >> 8));
        }
        out.insert(out.end(), {0, 0});
        return out;
    }

    static void Set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
        // ASSERT in this void helper returns from Set only; the calling test keeps running.
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

    // The value's type and bytes, or the error.
    static LSTATUS Get(HKEY key, const char16_t* name, DWORD& type, std::vector<BYTE>& data) {
        // Asks for the size with a null buffer first, then reads into a buffer of exactly that
        // size; an error from the first call, such as ERROR_FILE_NOT_FOUND, is returned unchanged.
        DWORD size = 0;
        LSTATUS error = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
        if (error)
            return error;
        data.assign(size, 0);
        return RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    }

    // Held in an optional so it is built in SetUp and destroyed in TearDown.
    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

} // namespace mvr::registry::test
