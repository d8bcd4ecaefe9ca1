#include "quillion/log/line_format.h"

#include <gtest/gtest.h>

#include <string>

namespace quillion {
namespace {

constexpr LocalTime kNovember13{2017, 11, 13, 14, 5, 9, 123};

struct HeaderCase {
    std::uint32_t threadId;
    Severity level;
    LocalTime time;
    std::u16string expected;
};

class LineHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LineHeader, MatchesTheGoldenText) {
    const HeaderCase& c = GetParam();
    std::u16string out;
    AppendLineHeader(out, c.threadId, c.level, c.time);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.size(), kLineHeaderLength);
}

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
    AppendLineHeader(out, 5, static_cast<Severity>(9), kNovember13);
    EXPECT_EQ(out.substr(11, 10), u"<UNKNOWN>:");
}

TEST(LineHeader, ThreadIdIsStablePerThread) {
    EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
    EXPECT_NE(CurrentThreadId(), 0u);
}

} // namespace
} // namespace quillion
