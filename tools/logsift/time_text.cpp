/*
 * Converts OLE automation dates and FILETIME values into SYSTEMTIME and formats them in two fixed
 * layouts.
 */
#include "tools/logsift/time_text.h"

#include "platform/text/format.h"

#include <cmath>

namespace logsift {

namespace {
constexpr double kHalfSecondInDays = 5.787037037e-6;
}

std::optional<SYSTEMTIME> OleDateToSystemTime(double date) {
    SYSTEMTIME time{};
    // Converting half a second earlier makes the platform's whole-second result the second the
    // date lies in; the milliseconds are filled in below.
    if (!VariantTimeToSystemTime(date - kHalfSecondInDays, &time)) {
        return std::nullopt;
    }
    // The milliseconds from the fraction of the day; the seconds above came rounded down.
    double whole = 0;
    // Successive modf calls strip days, hours, minutes and seconds, leaving the fraction of a
    // second: 0.4 second rounds to 400 ms.
    double fraction = std::modf(date, &whole);
    fraction = std::modf(fraction * 24, &whole);
    fraction = std::modf(fraction * 60, &whole);
    fraction = std::modf(fraction * 60, &whole);
    const auto ms = static_cast<long>(fraction * 1000 + 0.5);
    // When the milliseconds round to 0 or 1000 the unshifted date is converted instead and
    // returned as the platform gives it.
    if (ms < 1 || ms > 999) {
        if (!VariantTimeToSystemTime(date, &time)) {
            return std::nullopt;
        }
        return time;
    }
    time.wMilliseconds = static_cast<WORD>(ms);
    return time;
}

SYSTEMTIME LocalSystemTime(std::uint64_t filetime) {
    const FILETIME utc = mvr::time::ToFileTime(filetime);
    FILETIME local{};
    SYSTEMTIME time{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time)) {
        return SYSTEMTIME{};
    }
    return time;
}

SYSTEMTIME UtcSystemTime(std::uint64_t filetime) {
    const FILETIME utc = mvr::time::ToFileTime(filetime);
    SYSTEMTIME time{};
    if (!FileTimeToSystemTime(&utc, &time)) {
        return SYSTEMTIME{};
    }
    return time;
}

std::string ShortTimeText(const SYSTEMTIME& t) {
    return mvr::text::Format("%02d%02d%02d %02d:%02d:%02d:%03d", t.wDay, t.wMonth, t.wYear, t.wHour,
                             t.wMinute, t.wSecond, t.wMilliseconds);
}

std::string LongTimeText(const SYSTEMTIME& t) {
    return mvr::text::Format("%04d%02d%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
                             t.wMinute, t.wSecond, t.wMilliseconds);
}

} // namespace logsift
