// The transport interface's shared rules: line bytes both ways, the conversion of system
// errors, and the state names traces use.
#include "interfaces/mct_results.h"
#include "interfaces/mct_state.h"
#include "interfaces/mct_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TransportTextTest, OutgoingUnitsKeepTheirLowByteUpToTheFirstNul) {
    // Only the low byte of each unit is kept, so U+0141 goes out as 0x41, 'A'.
    EXPECT_EQ(mvr::NarrowForLine(u"AB\u0141C"), std::string("AB\x41") + "C");
    // The conversion stops at the first NUL, even inside a view of explicit length.
    EXPECT_EQ(mvr::NarrowForLine(std::u16string_view(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(mvr::NarrowForLine(u""), "");
}

TEST(TransportTextTest, IncomingTextsCarryOneNulInTheirLength) {
    // "a\xff" becomes three units: 'a', U+00FF and a terminating NUL counted in the length.
    const mvr::Bstr text = mvr::WidenFromLine(std::string("a\xff", 2));
    ASSERT_EQ(text.Length(), 3u);
    EXPECT_EQ(text.View()[1], u'\u00ff');
    EXPECT_EQ(text.View()[2], u'\0');
    EXPECT_EQ(mvr::WidenFromLine("").Length(), 1u);
}

// 10054 is 0x2746 and becomes 0x80072746. For 0x12345 only the low 16 bits are kept. Negative
// values pass unchanged.
TEST(TransportTextTest, SystemErrorsBecomeHresults) {
    const std::pair<long, HRESULT> cases[] = {
        {0, S_OK},
        {-5, -5},
        {10054, MakeHresult(0x80072746)},
        {0x12345, MakeHresult(0x80072345)},
        {5023, MCT_E_NOT_READY},
    };
    for (const auto& [error, hr] : cases) {
        EXPECT_EQ(mvr::HresultFromSystemError(error), hr) << error;
    }
    EXPECT_EQ(MCT_E_WAKEUP_REFUSED, MakeHresult(0x8007012A));
}

TEST(TransportTextTest, StatesAreNamedAsTracesNameThem) {
    EXPECT_EQ(mvr::MctStateName(ERROR_STATE), "ERROR_STATE");
    EXPECT_EQ(mvr::MctStateName(READY_STATE), "READY_STATE");
    // Any value that is not a known state, negative ones included, gets the unknown name.
    EXPECT_EQ(mvr::MctStateName(5), "UNKNOWN_STATE");
    EXPECT_EQ(mvr::MctStateName(-1), "UNKNOWN_STATE");
}

} // namespace
