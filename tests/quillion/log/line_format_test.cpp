/*
 * Checks the fixed-width head that AppendLineHeader puts before each trace line. The head is the
 * thread id left-aligned in ten columns, a blank, a ten-character severity label, and a bracketed
 * local time followed by "= ", kLineHeaderLength characters in all. A parameterised suite compares
 * whole heads against golden text. Further cases cover a severity outside the label table, the
 * stability of CurrentThreadId, and a forked child reporting its own kernel thread id through
 * AppendCurrentLineHeader.
 */
#include "quillion/log/line_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillion {
namespace {

// Fields in the order the golden text shows them: year, month, day, hour, minute, second,
// millisecond; 9 seconds prints as "09" and 123 ms as "123".
constexpr LocalTime kNovember13{2017, 11, 13, 14, 5, 9, 123};

// One golden case: the inputs handed to AppendLineHeader and the exact head they must produce.
struct HeaderCase {
    std::uint32_t threadId;
    Severity level;
    LocalTime time;
    std::u16string expected;
};

// Names the case in test output.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << "thread " << c.threadId << ", level " << static_cast<int>(c.level);
}

class LineHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LineHeader, MatchesTheGoldenText) {
    const HeaderCase& c = GetParam();
    std::u16string out;
    AppendLineHeader(out, c.threadId, c.level, c.time);
    EXPECT_EQ(out, c.expected);
    // The length check ties each golden string to kLineHeaderLength, so a golden text of the wrong
    // width fails here as well.
    EXPECT_EQ(out.size(), kLineHeaderLength);
}

// Labels are padded with blanks before the colon, so "<TRACE>  :" and "<WARNING>:" both take the
// same ten columns.
INSTANTIATE_TEST_SUITE_P(
    LevelsAndIds, LineHeader,
    ::testing::Values(HeaderCase{1234, Severity::Trace, kNovember13,
                                 u"1234       <TRACE>  :[2017/11/13 14:05:09.123]= "},
                      HeaderCase{1234, Severity::Debug, kNovember13,
                                 u"1234       <DEBUG>  :[2017/11/13 14:05:09.123]= "},
                      HeaderCase{1234, Severity::Warning, kNovember13,
                                 u"1234       <WARNING>:[2017/11/13 14:05:09.123]= "},
                      HeaderCase{1234, Severity::Error, kNovember13,
                                 u"1234       <ERROR>  :[2017/11/13 14:05:09.123]= "},
                      HeaderCase{1234, Severity::Fatal, kNovember13,
                                 u"1234       <FATAL>  :[2017/11/13 14:05:09.123]= "},
                      HeaderCase{1234, Severity::Unknown, kNovember13,
                                 u"1234       <UNKNOWN>:[2017/11/13 14:05:09.123]= "},
                      // The widest id fills all ten columns; the narrowest is padded on the right.
                      HeaderCase{4294967295u, Severity::Trace, kNovember13,
                                 u"4294967295 <TRACE>  :[2017/11/13 14:05:09.123]= "},
                      HeaderCase{7, Severity::Trace, kNovember13,
                                 u"7          <TRACE>  :[2017/11/13 14:05:09.123]= "},
                      // A failed local-time conversion shows the zero date.
                      HeaderCase{1, Severity::Error, LocalTime{},
                                 u"1          <ERROR>  :[1900/01/00 00:00:00.000]= "},
                      HeaderCase{99, Severity::Trace, LocalTime{2024, 2, 29, 0, 0, 0, 7},
                                 u"99         <TRACE>  :[2024/02/29 00:00:00.007]= "}));

TEST(LineHeader, LevelOutsideTheTableCarriesTheUnknownLabel) {
    std::u16string out;
    // The label field starts at column 11, after the ten id columns and the blank, and is ten
    // characters wide.
    AppendLineHeader(out, 5, static_cast<Severity>(9), kNovember13);
    EXPECT_EQ(out.substr(11, 10), u"<UNKNOWN>:");
}

TEST(LineHeader, ThreadIdIsStablePerThread) {
    EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
    EXPECT_NE(CurrentThreadId(), 0u);
}

// A forked child (a daemon's start) has a thread of its own: its lines carry its id, not
// the one its parent's thread kept.
TEST(LineHeader, ForkedChildCarriesItsOwnThreadId) {
    std::u16string parentHead;
    AppendCurrentLineHeader(parentHead, Severity::Trace);
    // Building a head first makes the parent's thread fetch its id before the fork, so the child
    // begins with the id that thread has already taken; the id must also equal the kernel's gettid
    // for the child's comparison to mean anything.
    ASSERT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status alone, 0 when both its CurrentThreadId and the
    // head's id field match its own gettid, and 1 otherwise.
    if (child == 0) {
        const auto own = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        std::u16string head;
        AppendCurrentLineHeader(head, Severity::Trace);
        // The id field ends at the first blank, so for an id of 4321 this yields "4321".
        const std::u16string id(head.substr(0, head.find(u' ')));
        std::u16string expected;
        for (const char c : std::to_string(own))
            expected.push_back(static_cast<char16_t>(c));
        ::_exit(CurrentThreadId() == own && id == expected ? 0 : 1);
    }
    // Polls with WNOHANG for up to ten seconds, so a hung child fails the test instead of blocking
    // it.
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // done stays 0 when the deadline passed and is -1 when waitpid failed; both fail here.
    ASSERT_EQ(done, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace quillion
