/*
 * Checks GetDateFormatW, GetTimeFormatW and GetDateFormatA under LOCALE_SYSTEM_DEFAULT: picture
 * strings, the default short and long forms, the buffer-size and error rules, and a null date that
 * follows the local clock set through Clock. The Date and Time helpers return the formatted text,
 * or <failed> when the call returns 0.
 */
#include "platform/base/hresult.h"
#include "platform/debug/lasterror.h"
#include "platform/time/clock.h"
#include "platform/time/date_format.h"
#include "tests/platform/time/make_systemtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using mvr::time_test::Make;

// The count returned includes the terminating NUL, so n - 1 units are kept; 0 means the call
// failed.
std::u16string Date(const SYSTEMTIME& st, const char16_t* picture, DWORD flags = 0) {
    char16_t buffer[80] = {};
    const int n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, flags, &st, picture, buffer, 80);
    return n > 0 ? std::u16string(buffer, n - 1) : u"<failed>";
}

std::u16string Time(const SYSTEMTIME& st, const char16_t* picture, DWORD flags = 0) {
    char16_t buffer[80] = {};
    const int n = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, flags, &st, picture, buffer, 80);
    return n > 0 ? std::u16string(buffer, n - 1) : u"<failed>";
}

TEST(DateFormatTest, Pictures) {
    const SYSTEMTIME st = Make(2026, 3, 7, 14, 5, 9);
    EXPECT_EQ(Date(st, u"yyyyMMdd"), u"20260307");
    EXPECT_EQ(Date(st, u"d/M/yy"), u"7/3/26");
    EXPECT_EQ(Date(st, u"ddd, dd MMM yyyy"), u"Sat, 07 Mar 2026");
    EXPECT_EQ(Date(st, u"dddd d MMMM y"), u"Saturday 7 March 26");
    // Text in single quotes is copied as it stands, and two quotes in a row write one quote.
    EXPECT_EQ(Date(st, u"'day' dd 'o''clock'''"), u"day 07 o'clock'");
    // A null picture picks the default short form, month before day; DATE_LONGDATE picks the long
    // form.
    EXPECT_EQ(Date(st, nullptr), u"3/7/2026");
    EXPECT_EQ(Date(st, nullptr, DATE_LONGDATE), u"Saturday, March 7, 2026");
    EXPECT_EQ(Time(st, u"HH:mm:ss"), u"14:05:09");
    EXPECT_EQ(Time(st, nullptr), u"2:05:09 PM");
    EXPECT_EQ(Time(st, nullptr, TIME_NOSECONDS), u"2:05 PM");
    // A single t writes only the first letter of the AM/PM marker.
    EXPECT_EQ(Time(st, u"hh'h'mm t"), u"02h05 P");
    // Hour 0 under h becomes 12 on the twelve-hour clock.
    EXPECT_EQ(Time(Make(2026, 1, 1, 0, 0, 0), u"h tt"), u"12 AM");
}

TEST(DateFormatTest, BufferRulesAndFailures) {
    const SYSTEMTIME st = Make(2026, 3, 7);
    // A zero-sized buffer returns the size needed: eight digits plus the NUL make 9.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &st, u"yyyyMMdd", nullptr, 0), 9);
    char16_t small[8];
    SetLastError(0);
    // One unit too small fails with ERROR_INSUFFICIENT_BUFFER instead of a cut result.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &st, u"yyyyMMdd", small, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const SYSTEMTIME bad = Make(2026, 2, 30);
    char16_t buffer[16];
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &bad, u"yyyyMMdd", buffer, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A picture given together with DATE_LONGDATE is refused with ERROR_INVALID_FLAGS.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, DATE_LONGDATE, &st, u"yyyy", buffer, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    const SYSTEMTIME bad_time = Make(2026, 1, 1, 25);
    EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &bad_time, nullptr, buffer, 16), 0);
    char narrow[16];
    // The narrow form returns 11 as well: ten characters plus the NUL.
    EXPECT_EQ(GetDateFormatA(LOCALE_SYSTEM_DEFAULT, 0, &st, "yyyy-MM-dd", narrow, 16), 11);
    EXPECT_STREQ(narrow, "2026-03-07");
}

TEST(DateFormatTest, TodayFollowsTheLocalClock) {
    // tzset makes the new TZ take effect; TZ and the clock are both undone at the end.
    setenv("TZ", "America/New_York", 1);
    tzset();
    const SYSTEMTIME utc = Make(2026, 1, 1, 3, 0, 0); // still 31 December in New York
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
    mvr::time::Clock::SetFixed(mvr::time::ToUint64(ft));
    EXPECT_EQ(mvr::time::TodayYyyyMmDd(), u"20251231");
    char16_t buffer[16];
    // A null SYSTEMTIME formats the current local date, which here comes from the fixed clock.
    ASSERT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, nullptr, u"yyyyMMdd", buffer, 16), 9);
    EXPECT_EQ(std::u16string(buffer), u"20251231");
    mvr::time::Clock::Reset();
    unsetenv("TZ");
    tzset();
}

} // namespace
