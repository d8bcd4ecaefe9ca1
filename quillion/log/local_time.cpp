#include "quillion/log/local_time.h"

#include "platform/time/filetime.h"

#include <cstdint>

namespace quillion {

namespace {

constexpr std::uint64_t kTicksPerMillisecond = 10'000;

// The local time of one whole second, kept per thread: lines come many to a second,
// and the conversion to local time is the costly part.
struct SecondCache {
    std::uint64_t second = UINT64_MAX;
    LocalTime time;
    bool valid = false;
};

} // namespace

// Read through the platform clock, which tests can set.
LocalTime CurrentLocalTime() {
    thread_local SecondCache cache;
    const std::uint64_t now = mvr::time::NowFileTime();
    const std::uint64_t second = now / mvr::time::kTicksPerSecond;
    if (second != cache.second) {
        const FILETIME utc = mvr::time::ToFileTime(second * mvr::time::kTicksPerSecond);
        FILETIME local{};
        SYSTEMTIME parts{};
        cache.second = second;
        cache.valid = FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &parts);
        if (cache.valid)
            cache.time = LocalTime{parts.wYear,   parts.wMonth,  parts.wDay, parts.wHour,
                                   parts.wMinute, parts.wSecond, 0};
    }
    if (!cache.valid)
        return LocalTime{};
    LocalTime result = cache.time;
    result.millisecond = static_cast<int>(now % mvr::time::kTicksPerSecond / kTicksPerMillisecond);
    return result;
}

} // namespace quillion
