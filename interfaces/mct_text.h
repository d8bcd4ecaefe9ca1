#pragma once
// How a transport turns the gateway's UTF-16 texts into line bytes and back: one byte per
// unit both ways, no code page. Outgoing texts end at their first NUL; incoming texts are
// handed to the sink with one NUL inside their length.
#include "platform/com/bstr.h"

#include <string>
#include <string_view>

namespace mvr {

// Each unit's low byte, up to the first NUL.
inline std::string NarrowForLine(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t unit : text) {
        if (unit == u'\0') {
            break;
        }
        out.push_back(static_cast<char>(unit & 0xFF));
    }
    return out;
}

// Each byte one unit of the same value, followed by one NUL counted in the length.
inline Bstr WidenFromLine(std::string_view bytes) {
    std::u16string wide;
    wide.reserve(bytes.size() + 1);
    for (const char byte : bytes) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    }
    wide.push_back(u'\0');
    return Bstr(std::u16string_view(wide));
}

} // namespace mvr
