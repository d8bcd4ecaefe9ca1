/*
 * Checks SystemTimeToFileTime and FileTimeToSystemTime on known instants both ways, their refusal
 * of invalid fields, the UTC-to-local conversion under a set TZ, and the Clock overrides read by
 * GetSystemTimeAsFileTime, GetSystemTime, GetLocalTime and the tick counts. Clock is process-wide
 * state, so each ClockTest resets it in TearDown, and every TZ change is undone after use.
 */
#include "platform/base/hresult.h"
#include "platform/debug/lasterror.h"
#include "platform/time/clock.h"
#include "platform/time/filetime.h"
#include "tests/platform/time/make_systemtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using mvr::time::ToFileTime;
using mvr::time::ToUint64;

using mvr::time_test::Make;

// Compares every field except wDayOfWeek, which the conversion fills in and Make leaves at zero.
bool SameFields(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// filetime counts 100-nanosecond ticks since 1 January 1601 UTC; day_of_week counts from 0 for
// Sunday, so 1601-01-01 gives 1.
struct RoundTrip {
    SYSTEMTIME time;
    std::uint64_t filetime;
    int day_of_week;
};

TEST(FileTimeTest, KnownInstantsBothWays) {
    // 1970 lies 11644473600 seconds after 1601, times 10^7 ticks a second, giving
    // 116444736000000000.
    const RoundTrip cases[] = {
        {Make(1601, 1, 1), 0, 1},                                       // a Monday
        {Make(1970, 1, 1), 116444736000000000ULL, 4},                   // Thursday
        {Make(2000, 2, 29, 12, 30, 45, 678), 125963010456780000ULL, 2}, // leap day
        {Make(2026, 12, 31, 23, 59, 59, 999), 134432351999990000ULL, 4},
        {Make(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000ULL, 5}, // last accepted
    };
    for (const auto& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft)) << c.time.wYear;
        EXPECT_EQ(ToUint64(ft), c.filetime) << c.time.wYear;
        SYSTEMTIME back{};
        // The way back also fills wDayOfWeek, which is checked against the table.
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_TRUE(SameFields(back, c.time)) << c.time.wYear;
        EXPECT_EQ(back.wDayOfWeek, c.day_of_week) << c.time.wYear;
    }
}

TEST(FileTimeTest, InvalidDatesFail) {
    // Each entry breaks one rule: 29 February outside a leap year (2100 is divisible by 100 but
    // not by 400), a month, day, hour, minute, second or millisecond out of range, or a year
    // before 1601 or after 30827.
    const SYSTEMTIME bad[] = {
        Make(2026, 2, 29),          Make(2100, 2, 29),
        Make(2026, 13, 1),          Make(2026, 0, 1),
        Make(2026, 4, 31),          Make(2026, 1, 0),
        Make(2026, 1, 1, 24),       Make(2026, 1, 1, 0, 60),
        Make(2026, 1, 1, 0, 0, 60), Make(2026, 1, 1, 0, 0, 0, 1000),
        Make(1600, 12, 31),         Make(30828, 1, 1),
    };
    for (const auto& st : bad) {
        // ft starts non-zero and the last error is cleared, so the error seen can only come from
        // this call.
        FILETIME ft{123, 456};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A tick count with the top bit set is refused by FileTimeToSystemTime.
    const FILETIME too_big = ToFileTime(0x8000000000000000ULL);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&too_big, &st));
}

// Europe/Berlin has both a winter and a summer offset; TZ is cleared again after each test.
class LocalTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(LocalTimeTest, OffsetOfTheInstantIncludingSummerTime) {
    struct Case {
        SYSTEMTIME utc;
        SYSTEMTIME local;
    };
    // Milliseconds are carried through, and 23:30 UTC on 31 December moves into the next year
    // locally.
    const Case cases[] = {
        {Make(2026, 1, 15, 10, 0, 0, 5), Make(2026, 1, 15, 11, 0, 0, 5)}, // CET, +1
        {Make(2026, 7, 15, 10, 0, 0), Make(2026, 7, 15, 12, 0, 0)},       // CEST, +2
        {Make(2026, 12, 31, 23, 30), Make(2027, 1, 1, 0, 30)},            // across the year
    };
    for (const auto& c : cases) {
        FILETIME utc{}, local{}, back{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        SYSTEMTIME shown{};
        ASSERT_TRUE(FileTimeToSystemTime(&local, &shown));
        EXPECT_TRUE(SameFields(shown, c.local)) << shown.wHour;
        // LocalFileTimeToFileTime must undo the offset down to the same tick count.
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(ToUint64(back), ToUint64(utc));
    }
}

class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { mvr::time::Clock::Reset(); }
};

TEST_F(ClockTest, FixedClockDrivesEveryReading) {
    const SYSTEMTIME at = Make(2026, 3, 4, 5, 6, 7, 8);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&at, &ft));
    // SetFixed stops the clock at one tick count, so every reading below returns that instant.
    mvr::time::Clock::SetFixed(ToUint64(ft));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(ToUint64(now), ToUint64(ft));
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    EXPECT_TRUE(SameFields(utc, at));
    // With TZ set to UTC, local time equals the fixed UTC time field for field.
    setenv("TZ", "UTC", 1);
    tzset();
    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_TRUE(SameFields(local, at));
    unsetenv("TZ");
    tzset();
}

TEST_F(ClockTest, OffsetShiftsTheRealTime) {
    const std::uint64_t real = mvr::time::NowFileTime();
    // SetOffset shifts the real time instead of fixing it, so the second reading is a day ahead
    // plus however long the calls took; the upper bound allows one minute.
    mvr::time::Clock::SetOffset(std::chrono::hours(24));
    const std::uint64_t shifted = mvr::time::NowFileTime();
    const std::uint64_t day = 24ULL * 3600 * mvr::time::kTicksPerSecond;
    EXPECT_GE(shifted, real + day);
    EXPECT_LT(shifted, real + day + 60 * mvr::time::kTicksPerSecond);
}

TEST_F(ClockTest, TickCountWrapsAt32Bits) {
    const ULONGLONG real = GetTickCount64();
    // Offset that brings the tick count to 50 ms before the 32-bit wrap: a real count of 1000
    // gives 2^32 - 1050.
    const auto to_wrap = std::chrono::milliseconds(
        0x1'0000'0000LL - static_cast<long long>(real % 0x1'0000'0000ULL) - 50);
    mvr::time::Clock::SetTickOffset(to_wrap);
    const DWORD before = GetTickCount();
    EXPECT_GT(before, 0xFFFF0000u);
    // 100 ms more carries the count past the wrap, so the 32-bit value starts again near zero.
    mvr::time::Clock::SetTickOffset(to_wrap + std::chrono::milliseconds(100));
    const DWORD after = GetTickCount();
    EXPECT_LT(after, 1000u);
    EXPECT_GE(static_cast<DWORD>(after - before), 100u); // unsigned difference survives the wrap
    EXPECT_GT(GetTickCount64(), real);
}

} // namespace
