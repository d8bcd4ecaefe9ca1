#pragma once
// Date and time texts with the system's default locale (English names, the US short
// formats "M/d/yyyy" and "h:mm:ss tt"). Pictures as Windows reads them:
//   date: d dd ddd dddd M MM MMM MMMM y yy yyyy (yyy and longer as yyyy) g gg, 'quoted'
//   time: h hh H HH m mm s ss t tt, 'quoted'; '' is one quote; other characters as is.
// A null date or time means now (local). Results follow the Windows calls: the count of
// characters written including the NUL, or with cch 0 the count needed; 0 on failure with
// the last error ERROR_INSUFFICIENT_BUFFER (buffer too short), ERROR_INVALID_PARAMETER
// (invalid date or time, null buffer with cch > 0) or ERROR_INVALID_FLAGS.
#include "platform/time/filetime.h"

#include <optional>
#include <string>
#include <string_view>

using LCID = DWORD;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr DWORD DATE_SHORTDATE = 0x00000001;
inline constexpr DWORD DATE_LONGDATE = 0x00000002;
inline constexpr DWORD TIME_NOMINUTESORSECONDS = 0x00000001;
inline constexpr DWORD TIME_NOSECONDS = 0x00000002;
inline constexpr DWORD TIME_NOTIMEMARKER = 0x00000004;
inline constexpr DWORD TIME_FORCE24HOURFORMAT = 0x00000008;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR picture, LPWSTR out,
                   int cch);
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                   int cch);
int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, const char* picture, char* out,
                   int cch);
int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture, char* out,
                   int cch);

namespace mvr::time {

// The same texts as strings; nullopt for an invalid date or time.
std::optional<std::u16string> FormatDate(const SYSTEMTIME& date, std::u16string_view picture);
std::optional<std::u16string> FormatTime(const SYSTEMTIME& time, std::u16string_view picture);

// Today's local date as "yyyyMMdd", the form the system names its daily files with.
std::u16string TodayYyyyMmDd();

} // namespace mvr::time
