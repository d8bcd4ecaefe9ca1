#include "components/codec-exchange/utc_date.h"

#include "platform/time/filetime.h"

namespace mvr::xc {

std::chrono::year_month_day UtcToday() {
    const std::uint64_t now = mvr::time::NowFileTime();
    const auto seconds = static_cast<std::int64_t>((now - mvr::time::kUnixEpochFileTime) /
                                                   mvr::time::kTicksPerSecond);
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(seconds))));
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
