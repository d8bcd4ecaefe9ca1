#pragma once
// Times as the dumps print them: OLE automation dates (older records, proxy logs) and
// FILETIME values, turned into broken-down times and the two time texts.
#include "platform/time/filetime.h"
#include "platform/time/variant_time.h"

#include <optional>
#include <string>

namespace logsift {

// An OLE automation date with its milliseconds (the platform's conversion stops at whole
// seconds). nullopt when the date is out of range.
std::optional<SYSTEMTIME> OleDateToSystemTime(double date);

// A FILETIME value (UTC) in local time, with the offset in force at that moment;
// all fields 0 when it cannot be converted.
SYSTEMTIME LocalSystemTime(std::uint64_t filetime);
// A FILETIME value (UTC) as it stands; all fields 0 when it cannot be converted.
SYSTEMTIME UtcSystemTime(std::uint64_t filetime);

// "ddMMyyyy hh:mm:ss:mmm"
std::string ShortTimeText(const SYSTEMTIME& time);
// "yyyyMMdd hh:mm:ss.mmm"
std::string LongTimeText(const SYSTEMTIME& time);

} // namespace logsift
