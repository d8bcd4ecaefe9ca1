#pragma once
// Today's date in UTC, from the platform's wall clock (which tests set), and the
// exchange's summer period.
#include <chrono>
#include <cstdint>

namespace mvr::xc {

std::chrono::year_month_day UtcToday();

// Whether the exchange keeps summer time on `date`: April to September, from the last
// Sunday of March, and until the last Sunday of October.
bool InSummerPeriod(std::chrono::year_month_day date);

// UtcToday() as the number YYYYMMDD (cut to eight digits past year 9999), worked out once
// per day a thread sees.
std::uint32_t UtcTodayNumber();
// InSummerPeriod(UtcToday()), worked out once per day a thread sees.
bool InSummerPeriodToday();

} // namespace mvr::xc
