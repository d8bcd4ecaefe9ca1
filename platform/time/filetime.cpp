/*
 * Converts between the 64-bit FILETIME count and SYSTEMTIME fields with std::chrono calendar
 * arithmetic. Breakdown splits a count into days since 1601 and a time of day, and Compose
 * validates fields and rebuilds the count. The current-time calls read Clock through NowFileTime.
 * Local conversions shift by the offset localtime_r reports for the process's time zone at that
 * instant. Failing conversions set ERROR_INVALID_PARAMETER through Fail and return FALSE.
 */
#include "platform/time/filetime.h"

#include "platform/base/hresult.h"
#include "platform/debug/lasterror.h"
#include "platform/time/clock.h"

#include <chrono>
#include <ctime>
#include <optional>

namespace {

namespace chr = std::chrono;

constexpr std::uint64_t kTicksPerMs = 10'000;
// 86,400 seconds times 10 million ticks per second.
constexpr std::uint64_t kTicksPerDay = 864'000'000'000ULL;
constexpr std::uint64_t kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFFULL;
constexpr chr::sys_days kFileTimeEpoch = chr::sys_days{chr::year{1601} / chr::January / 1};
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

BOOL Fail() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

SYSTEMTIME Breakdown(std::uint64_t value) {
    // Example: kUnixEpochFileTime divided by kTicksPerDay is exactly 134,774 days with no
    // remainder, giving 1 January 1970 00:00:00.000, a Thursday (wDayOfWeek 4).
    const auto days = static_cast<std::int64_t>(value / kTicksPerDay);
    std::uint64_t rest = value % kTicksPerDay;
    const chr::sys_days day = kFileTimeEpoch + chr::days{days};
    const chr::year_month_day ymd{day};
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
    st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
    st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
    st.wDayOfWeek = static_cast<WORD>(chr::weekday{day}.c_encoding());
    const std::uint64_t ms = rest / kTicksPerMs;
    // rest is under one day, so the hour is at most 23.
    st.wHour = static_cast<WORD>(ms / 3'600'000);
    st.wMinute = static_cast<WORD>(ms / 60'000 % 60);
    st.wSecond = static_cast<WORD>(ms / 1000 % 60);
    st.wMilliseconds = static_cast<WORD>(ms % 1000);
    return st;
}

std::optional<std::uint64_t> Compose(const SYSTEMTIME& st) {
    // wDayOfWeek is never read; ymd.ok below covers the month and day checks left out here.
    if (st.wYear < kMinYear || st.wYear > kMaxYear || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return std::nullopt;
    const chr::year_month_day ymd{chr::year{st.wYear}, chr::month{st.wMonth}, chr::day{st.wDay}};
    if (!ymd.ok())
        return std::nullopt;
    const auto days = static_cast<std::uint64_t>((chr::sys_days{ymd} - kFileTimeEpoch).count());
    const std::uint64_t ms =
        ((st.wHour * 60ULL + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
    // Example: 1 January 1601 12:00 gives 0 days and 43,200,000 ms, so 432,000,000,000 ticks.
    return days * kTicksPerDay + ms * kTicksPerMs;
}

} // namespace

void GetSystemTimeAsFileTime(FILETIME* now) {
    if (now != nullptr)
        *now = mvr::time::ToFileTime(mvr::time::NowFileTime());
}

void GetSystemTime(SYSTEMTIME* now) {
    if (now != nullptr)
        *now = Breakdown(mvr::time::NowFileTime());
}

void GetLocalTime(SYSTEMTIME* now) {
    if (now == nullptr)
        return;
    const FILETIME utc = mvr::time::ToFileTime(mvr::time::NowFileTime());
    FILETIME local{};
    // If the shift fails, the UTC fields are returned as local time rather than leaving *now
    // unset.
    if (!FileTimeToLocalFileTime(&utc, &local))
        local = utc;
    *now = Breakdown(mvr::time::ToUint64(local));
}

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
    if (in == nullptr || out == nullptr)
        return Fail();
    const std::uint64_t value = mvr::time::ToUint64(*in);
    if (value > kMaxFileTime)
        return Fail();
    *out = Breakdown(value);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
    if (in == nullptr || out == nullptr)
        return Fail();
    const auto value = Compose(*in);
    if (!value)
        return Fail();
    *out = mvr::time::ToFileTime(*value);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (utc == nullptr || local == nullptr)
        return Fail();
    const std::uint64_t value = mvr::time::ToUint64(*utc);
    if (value > kMaxFileTime)
        return Fail();
    const std::int64_t shifted = static_cast<std::int64_t>(value) +
                                 mvr::time::LocalOffsetSeconds(value) *
                                     static_cast<std::int64_t>(mvr::time::kTicksPerSecond);
    // Example: 1 January 1601 00:00 UTC in a zone west of UTC would fall before the FILETIME
    // epoch, so it fails.
    if (shifted < 0 || static_cast<std::uint64_t>(shifted) > kMaxFileTime)
        return Fail();
    *local = mvr::time::ToFileTime(static_cast<std::uint64_t>(shifted));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (local == nullptr || utc == nullptr)
        return Fail();
    const auto value = static_cast<std::int64_t>(mvr::time::ToUint64(*local));
    // A count with the top bit set reads as negative here; it is above kMaxFileTime and fails.
    if (value < 0)
        return Fail();
    constexpr auto kTps = static_cast<std::int64_t>(mvr::time::kTicksPerSecond);
    // The offset depends on the UTC instant, which is what we are looking for: take the
    // offset at the local reading first, then the one at the instant that gives.
    auto offset_at = [](std::int64_t ticks) {
        return ticks < 0 ? 0 : mvr::time::LocalOffsetSeconds(static_cast<std::uint64_t>(ticks));
    };
    // Example: at an offset of +3600 seconds the first step subtracts one hour. If the offset at
    // that UTC guess differs, as when a daylight saving change lies between, the second step uses
    // that offset instead. offset_at gives 0 for guesses before 1601.
    std::int64_t result = value - offset_at(value) * kTps;
    const long second = offset_at(result);
    result = value - second * kTps;
    if (result < 0)
        return Fail();
    *utc = mvr::time::ToFileTime(static_cast<std::uint64_t>(result));
    return TRUE;
}

DWORD GetTickCount() {
    // Keeps the low 32 bits of the 64-bit tick, so both forms agree until 2^32 ms and then this
    // one starts again from 0.
    return static_cast<DWORD>(mvr::time::Clock::Tick());
}

ULONGLONG GetTickCount64() {
    return mvr::time::Clock::Tick();
}

namespace mvr::time {

std::uint64_t NowFileTime() {
    return Clock::Now();
}

long LocalOffsetSeconds(std::uint64_t utc_filetime) {
    const auto since_unix =
        static_cast<std::int64_t>(utc_filetime) - static_cast<std::int64_t>(kUnixEpochFileTime);
    // Floor division turns the tick count into whole Unix seconds, so instants before 1970 round
    // down; FILETIME 0 gives -11,644,473,600.
    std::int64_t seconds = since_unix / static_cast<std::int64_t>(kTicksPerSecond);
    if (since_unix % static_cast<std::int64_t>(kTicksPerSecond) < 0)
        --seconds;
    const auto t = static_cast<time_t>(seconds);
    tm parts{};
    // If localtime_r cannot convert the instant, the offset is 0 and local time equals UTC.
    if (localtime_r(&t, &parts) == nullptr)
        return 0;
    return parts.tm_gmtoff;
}

} // namespace mvr::time
