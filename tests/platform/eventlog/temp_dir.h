/*
 * Gives each test deriving from it a fresh directory made by mkdtemp under the system temp path,
 * points MVR_REGISTRY and MVR_EVENT_LOG at files inside it before the test body runs, and removes
 * the tree afterwards.
 */
#pragma once
// A fresh temporary directory per test, with MVR_REGISTRY and MVR_EVENT_LOG pointed into
// it, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mvr::test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "mvr-svc-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so pattern holds the created path once it returns
        // non-null.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        event_log_ = (dir_ / "events.log").string();
        ::setenv("MVR_EVENT_LOG", event_log_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("MVR_EVENT_LOG");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    // Returns the file's bytes unchanged, including any NULs.
    static std::string ReadAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    std::string event_log_;
};

} // namespace mvr::test
