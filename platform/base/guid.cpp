/*
 * Writes a GUID as braced, upper-case, 38-character text, with a UTF-16 copy.
 */
#include "platform/base/guid.h"

#include <cstdio>

namespace mvr {

std::string FormatGuid(const GUID& guid) {
    // Holds 38 characters plus the null that snprintf writes.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::string(text, 38);
}

std::u16string FormatGuidW(const GUID& guid) {
    const std::string narrow = FormatGuid(guid);
    // The text is ASCII, so each char widens to one code unit.
    return std::u16string(narrow.begin(), narrow.end());
}

} // namespace mvr
