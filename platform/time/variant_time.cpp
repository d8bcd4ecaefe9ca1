/*
 * Converts OLE automation dates to and from SYSTEMTIME by counting whole days from kOleEpoch with
 * std::chrono and treating the fraction as seconds of the day. Both directions check the 100 to
 * 9999 year range. On any rejected input they return FALSE without touching the output.
 */
#include "platform/time/variant_time.h"

#include <chrono>
#include <cmath>

namespace {

namespace chr = std::chrono;

constexpr chr::sys_days kOleEpoch = chr::sys_days{chr::year{1899} / chr::December / 30};
constexpr double kMinDate = -657434.0; // 1 January 100
constexpr double kMaxDate = 2958466.0; // 1 January 10000, excluded
constexpr int kSecondsPerDay = 86'400;

} // namespace

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* out) {
    if (out == nullptr || !std::isfinite(vtime) || vtime < kMinDate || vtime >= kMaxDate)
        return FALSE;
    const double whole = std::trunc(vtime);
    // The fraction is the time of day counted forward from midnight, on either side of
    // the epoch; the resolution is one second, to the nearest.
    auto seconds = static_cast<long>(std::llround(std::fabs(vtime - whole) * kSecondsPerDay));
    auto day = static_cast<long>(whole);
    // Rounding can reach a full day: a fraction that rounds to 86,400 seconds moves to midnight of
    // the next day. That can push a value just below kMaxDate into year 10000, which the year
    // check refuses.
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++day;
    }
    const chr::sys_days date = kOleEpoch + chr::days{day};
    const chr::year_month_day ymd{date};
    const int year = static_cast<int>(ymd.year());
    if (year < 100 || year > 9999)
        return FALSE;
    out->wYear = static_cast<WORD>(year);
    out->wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
    out->wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
    out->wDayOfWeek = static_cast<WORD>(chr::weekday{date}.c_encoding());
    out->wHour = static_cast<WORD>(seconds / 3600);
    out->wMinute = static_cast<WORD>(seconds / 60 % 60);
    out->wSecond = static_cast<WORD>(seconds % 60);
    out->wMilliseconds = 0;
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* in, DATE* vtime) {
    if (in == nullptr || vtime == nullptr)
        return FALSE;
    if (in->wYear < 100 || in->wYear > 9999 || in->wHour > 23 || in->wMinute > 59 ||
        in->wSecond > 59)
        return FALSE;
    const chr::year_month_day ymd{chr::year{in->wYear}, chr::month{in->wMonth}, chr::day{in->wDay}};
    if (!ymd.ok())
        return FALSE;
    const auto days = static_cast<double>((chr::sys_days{ymd} - kOleEpoch).count());
    const double fraction =
        ((in->wHour * 60.0 + in->wMinute) * 60.0 + in->wSecond) / kSecondsPerDay;
    *vtime = days >= 0 ? days + fraction : days - fraction;
    return TRUE;
}
