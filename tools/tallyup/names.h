#pragma once
// The texts tallyup checks and the file names it builds from them.
#include <optional>
#include <string>
#include <string_view>

namespace tallyup {

// A member id of 1 to 4 ASCII letters or digits.
bool IsValidMemberId(std::string_view text);
// A dotted quad, each part a decimal number 0 to 255 of 1 to 3 digits.
bool IsValidIpAddress(std::string_view text);
// Any byte below 0x20 or DEL.
bool HasControlCharacter(std::string_view text);

// "10.20.30.40" -> "10-20-30-40" (the text is a valid dotted quad).
std::string DashedIp(std::string_view ip);

// The gateway's rule for its log directory: a separator is added unless the text is empty
// (the current directory) or already ends in one.
std::string WithSeparator(std::string directory);

// <directory>MVR__<yyyymmdd>.log, the gateway's data log of that day.
std::string DataLogPath(const std::string& directory, std::string_view yyyymmdd);
// MVR_Stats<dashed ip>.txt: the statistics file's own name, also its name on the server.
std::string StatisticsFileName(std::string_view ip);

} // namespace tallyup
