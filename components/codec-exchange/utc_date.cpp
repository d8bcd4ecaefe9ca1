#include "components/codec-exchange/utc_date.h"

#include "platform/time/clock.h"
#include "platform/time/filetime.h"

#include <cstdint>
#include <limits>

namespace mvr::xc {

namespace {

// The day number since 1970 of the wall clock now; the coarse clock tells the day as
// well as the exact one at a fraction of its price.
std::chrono::sys_days DaysNow() {
    const std::uint64_t now = mvr::time::Clock::NowCoarse();
    const auto seconds = static_cast<std::int64_t>((now - mvr::time::kUnixEpochFileTime) /
                                                   mvr::time::kTicksPerSecond);
    return std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

// What the last day a thread asked about works out to. The clock is read on every call
// (tests move it), only the date arithmetic is kept, keyed on the exact day.
struct DayFacts {
    std::int64_t day = std::numeric_limits<std::int64_t>::min(); // no day until filled
    std::chrono::year_month_day date{};
    std::uint32_t number = 0; // YYYYMMDD
    bool summer = false;
};

constexpr std::uint32_t kEightDigits = 100'000'000;

std::uint32_t DateNumber(std::chrono::year_month_day date) {
    const auto value = static_cast<unsigned>(static_cast<int>(date.year()) * 10000 +
                                             static_cast<unsigned>(date.month()) * 100 +
                                             static_cast<unsigned>(date.day()));
    return value % kEightDigits;
}

const DayFacts& Today() {
    thread_local DayFacts facts;
    const std::chrono::sys_days today = DaysNow();
    if (today.time_since_epoch().count() != facts.day) {
        facts.date = std::chrono::year_month_day(today);
        facts.number = DateNumber(facts.date);
        facts.summer = InSummerPeriod(facts.date);
        facts.day = today.time_since_epoch().count();
    }
    return facts;
}

} // namespace

std::chrono::year_month_day UtcToday() {
    return Today().date;
}

std::uint32_t UtcTodayNumber() {
    return Today().number;
}

bool InSummerPeriodToday() {
    return Today().summer;
}

bool InSummerPeriod(std::chrono::year_month_day date) {
    const unsigned month = static_cast<unsigned>(date.month());
    if (month >= 4 && month <= 9)
        return true;
    if (month != 3 && month != 10)
        return false;
    const int day = static_cast<int>(static_cast<unsigned>(date.day()));
    const int weekday =
        static_cast<int>(std::chrono::weekday(std::chrono::sys_days(date)).c_encoding());
    // day - weekday is the date of the last Sunday on or before `date`; the last Sunday
    // of a 31-day month falls on the 25th or later.
    const bool past_last_sunday = day - weekday >= 25;
    return month == 3 ? past_last_sunday : !past_last_sunday;
}

} // namespace mvr::xc
