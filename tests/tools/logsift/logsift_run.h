#pragma once
// Runs the real logsift program as a process, with the time zone pinned (central European
// time with summer time) so that local times in its output are the same everywhere.
#include "platform/process/process.h"
#include "platform/time/filetime.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace logsift_test {

// One millisecond in file-time units.
inline constexpr std::uint64_t kMs = 10'000;

// A UTC time as a file time.
inline std::uint64_t Utc(int year, int month, int day, int hour, int minute, int second, int ms) {
    SYSTEMTIME t{};
    t.wYear = WORD(year);
    t.wMonth = WORD(month);
    t.wDay = WORD(day);
    t.wHour = WORD(hour);
    t.wMinute = WORD(minute);
    t.wSecond = WORD(second);
    t.wMilliseconds = WORD(ms);
    FILETIME ft{};
    SystemTimeToFileTime(&t, &ft);
    return mvr::time::ToUint64(ft);
}

inline constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

inline mvr::process::Result
RunLogsift(std::vector<std::string> args,
           std::vector<std::pair<std::string, std::string>> environment = {}) {
    mvr::process::Options options;
    options.argv.push_back(LOGSIFT_PROGRAM);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.capture_output = true;
    options.capture_error = true;
    options.environment = std::move(environment);
    options.environment.emplace_back("TZ", kZone);
    options.unset_environment.push_back("MVR_DEBUG_OUTPUT");
    return mvr::process::Run(options);
}

// A fresh directory for one test's files, removed afterwards.
class TempDir : public mvr::test::TempDir {
public:
    TempDir() : mvr::test::TempDir("logsift") {}
};

using mvr::test::ReadAll;

inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Fixture(const std::string& name) {
    return std::string(LOGSIFT_FIXTURES) + "/" + name;
}

// Compares with a golden file of the fixtures folder. With LOGSIFT_WRITE_GOLDEN set the
// file is written instead (to be read over before it is committed).
inline void ExpectGolden(const std::string& actual, const std::string& golden) {
    const std::string path = Fixture(golden);
    if (std::getenv("LOGSIFT_WRITE_GOLDEN") != nullptr) {
        WriteAll(path, actual);
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << "missing " << path << "; output was:\n" << actual;
    EXPECT_EQ(actual, ReadAll(path)) << "golden file " << golden;
}

// Little-endian byte building for hand-made files.
class Bytes {
public:
    template <class T> Bytes& Add(T value) {
        const auto* p = reinterpret_cast<const char*>(&value);
        bytes_.append(p, sizeof value);
        return *this;
    }
    Bytes& Text(const std::string& text) {
        bytes_ += text;
        return *this;
    }
    // A record of the store's framing around a payload.
    Bytes& Record(const std::string& payload) {
        Add(static_cast<std::uint32_t>(payload.size()));
        bytes_ += '(';
        bytes_ += payload;
        bytes_ += ')';
        return *this;
    }
    const std::string& str() const { return bytes_; }

private:
    std::string bytes_;
};

} // namespace logsift_test
