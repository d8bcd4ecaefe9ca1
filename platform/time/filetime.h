#pragma once
// Windows times: FILETIME (100 ns units since 1 January 1601 UTC), SYSTEMTIME (broken
// down), their conversions, and the clocks. Conversions are strict: a field out of range
// (month 13, 30 February, hour 24, year before 1601 or after 30827) fails with FALSE and
// ERROR_INVALID_PARAMETER as the last error; wDayOfWeek is ignored on input and set on
// output. Local time is the process's time zone (TZ), with the offset that applies at the
// instant converted (daylight saving time included).
#include "platform/base/types.h"

#include <cstdint>

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;     // 1..12
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// The current time (mvr::time::Clock applies: tests can set it).
void GetSystemTimeAsFileTime(FILETIME* now);
void GetSystemTime(SYSTEMTIME* now); // UTC
void GetLocalTime(SYSTEMTIME* now);

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out); // fails above 0x7FFF...
BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// Milliseconds since an arbitrary start, monotonic; the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

namespace mvr::time {

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// FILETIME of 1 January 1970 00:00 UTC.
inline constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ULL;

constexpr std::uint64_t ToUint64(const FILETIME& ft) {
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
constexpr FILETIME ToFileTime(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// The current time as a 64-bit FILETIME value (Clock applies).
std::uint64_t NowFileTime();

// The offset from UTC of local time, in seconds east, at a UTC FILETIME instant.
long LocalOffsetSeconds(std::uint64_t utc_filetime);

} // namespace mvr::time
