// The QuickFIX peers under ThreadSanitizer: the races inside the library's own headers are
// suppressed in them, and a race in a peer's own code is still reported.
#include "platform/process/process.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace mvr::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// What ThreadSanitizer makes a program with a report exit with.
constexpr int kRaceExitCode = 66;

struct ProbeCase {
    const char* mode;
    bool reported;
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
    *out << c.mode;
}

class QuickFixRaces : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(QuickFixRaces, OnlyTheLibrarysOwnAreSuppressed) {
    if (!kThreadSanitizer)
        GTEST_SKIP() << "races are seen only in a ThreadSanitizer build";
    process::Options options;
    options.argv = {(BinaryDir() / "quickfix_race_probe").string(), GetParam().mode};
    options.capture_error = true;
    options.timeout = std::chrono::seconds(60);
    const process::Result result = process::Run(options);
    ASSERT_EQ(result.outcome, process::Result::Outcome::Exited)
        << process::Describe(result, options);
    const bool reported =
        result.error.find("WARNING: ThreadSanitizer: data race") != std::string::npos;
    EXPECT_EQ(reported, GetParam().reported) << result.error;
    EXPECT_EQ(result.exit_code, GetParam().reported ? kRaceExitCode : 0) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Probes, QuickFixRaces,
                         ::testing::Values(ProbeCase{"library", false}, ProbeCase{"own", true}),
                         [](const auto& info) { return std::string(info.param.mode); });

} // namespace
} // namespace mvr::test
