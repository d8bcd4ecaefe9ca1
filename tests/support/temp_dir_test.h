#pragma once
// A test fixture owning a fresh temporary directory, with MVR_REGISTRY and MVR_EVENT_LOG
// pointed into it; the event log is unset again afterwards so a later test cannot write into
// a removed directory.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace mvr::test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("mvr-svc", TempEnv::RegistryAndEventLog);
        dir_ = temp_->Path();
        event_log_ = temp_->EventLog();
    }
    void TearDown() override {
        ::unsetenv("MVR_EVENT_LOG");
        temp_.reset();
    }

    static std::string ReadAll(const std::filesystem::path& path) { return test::ReadAll(path); }

    std::filesystem::path dir_;
    std::string event_log_;

private:
    std::optional<TempDir> temp_;
};

} // namespace mvr::test
