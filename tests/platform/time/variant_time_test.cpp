/*
 * Checks VariantTimeToSystemTime and SystemTimeToVariantTime, where a date counts days since 30
 * December 1899 and the fraction gives the time of day. Each case goes to fields, then back to a
 * date and to fields again, so the round trip must be stable; further tests cover the sign rule
 * before the epoch, the accepted range and dropped milliseconds.
 */
#include "platform/time/variant_time.h"
#include "tests/platform/time/make_systemtime.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mvr::time_test::Make;

struct Case {
    double date;
    SYSTEMTIME time;
};

TEST(VariantTimeTest, DatesToSystemTimes) {
    // 2.5 is two and a half days on, noon on 1 January 1900; -1.25 is one day back, then a quarter
    // day forward, so 06:00 on 29 December.
    const Case cases[] = {
        {0.0, Make(1899, 12, 30)},
        {1.0, Make(1899, 12, 31)},
        {2.5, Make(1900, 1, 1, 12)},
        {-1.25, Make(1899, 12, 29, 6)}, // the fraction counts forward before the epoch
        {-0.5, Make(1899, 12, 30, 12)},
        {46004.75, Make(2025, 12, 13, 18)},
        {36526.0 + 1.0 / 86400 * 0.6, Make(2000, 1, 1, 0, 0, 1)}, // rounds to the nearest second
        {36526.0 + 1.0 / 86400 * 0.4, Make(2000, 1, 1)},
        {36526.0 - 1e-9, Make(2000, 1, 1)}, // rounding carries into the next day
        {-657434.0, Make(100, 1, 1)},
        {2958465.0 + 86399.0 / 86400, Make(9999, 12, 31, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        EXPECT_EQ(st.wYear, c.time.wYear) << c.date;
        EXPECT_EQ(st.wMonth, c.time.wMonth) << c.date;
        EXPECT_EQ(st.wDay, c.time.wDay) << c.date;
        EXPECT_EQ(st.wHour, c.time.wHour) << c.date;
        EXPECT_EQ(st.wMinute, c.time.wMinute) << c.date;
        EXPECT_EQ(st.wSecond, c.time.wSecond) << c.date;
        // These cases round to whole seconds, so none of them has milliseconds.
        EXPECT_EQ(st.wMilliseconds, 0) << c.date;
        // Back to a date and again to the same fields (-0.5 and 0.5 name the same time).
        double back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        SYSTEMTIME again{};
        ASSERT_TRUE(VariantTimeToSystemTime(back, &again));
        EXPECT_EQ(std::memcmp(&again, &st, sizeof st), 0) << c.date;
    }
}

TEST(VariantTimeTest, DatesBeforeTheEpochCountTheTimeBackwards) {
    const SYSTEMTIME st = Make(1899, 12, 29, 6);
    double v = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &v));
    // The day goes back one and the fraction is made negative too: 29 December 06:00 is -1 - 0.25.
    EXPECT_EQ(v, -1.25);
}

TEST(VariantTimeTest, OutOfRangeAndInvalidFail) {
    SYSTEMTIME st{};
    // The range runs from -657434 (1 January 100) to just under 2958466 (31 December 9999);
    // 23:59:59.9 on the last day fails, as it rounds into the next day.
    for (const double bad : {-657435.0, 2958466.0, 2958465.0 + 86399.9 / 86400, 1e300})
        EXPECT_FALSE(VariantTimeToSystemTime(bad, &st)) << bad;
    double v = 0;
    for (const SYSTEMTIME& bad : {Make(99, 12, 31), Make(10000, 1, 1), Make(2026, 2, 29),
                                  Make(2026, 1, 1, 24), Make(2026, 1, 1, 0, 60), Make(2026, 0, 10)})
        EXPECT_FALSE(SystemTimeToVariantTime(&bad, &v)) << bad.wYear << "-" << bad.wMonth;
}

TEST(VariantTimeTest, MillisecondsAreIgnoredOnTheWayIn) {
    SYSTEMTIME st = Make(2000, 1, 1, 0, 0, 0);
    st.wMilliseconds = 999;
    double v = -1;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &v));
    // 36526 is 1 January 2000, and 999 ms adds nothing to it.
    EXPECT_EQ(v, 36526.0);
}

} // namespace
