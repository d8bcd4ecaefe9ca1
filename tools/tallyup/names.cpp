/*
 * Checks member ids, dotted IPv4 addresses and texts for control bytes, and builds the data log
 * path and the statistics file name from values that were already checked.
 */
#include "tools/tallyup/names.h"

#include <algorithm>

namespace tallyup {

namespace {

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

bool IsValidMemberId(std::string_view text) {
    return !text.empty() && text.size() <= 4 && std::all_of(text.begin(), text.end(), IsAsciiAlnum);
}

// Reads up to four digits per part so that a fourth digit fails the digits > 3 test, e.g.
// "1234.0.0.1". "1.2.3" ends with three parts and fails, while "1.2.3.4.5" fails at the fourth
// dot. Leading zeros such as "010" pass.
bool IsValidIpAddress(std::string_view text) {
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (at == text.size()) {
            return parts == 4;
        }
        if (text[at] != '.' || parts == 4) {
            return false;
        }
        ++at;
    }
}

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string DashedIp(std::string_view ip) {
    std::string dashed(ip);
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    return dashed;
}

std::string WithSeparator(std::string directory) {
    // Either separator counts, so "C:\logs\" and "/var/log/" keep their ends.
    if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') {
        directory += '/';
    }
    return directory;
}

std::string DataLogPath(const std::string& directory, std::string_view yyyymmdd) {
    return WithSeparator(directory) + "MVR__" + std::string(yyyymmdd) + ".log";
}

std::string StatisticsFileName(std::string_view ip) {
    return "MVR_Stats" + DashedIp(ip) + ".txt";
}

} // namespace tallyup
