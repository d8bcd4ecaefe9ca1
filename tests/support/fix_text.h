#pragma once
// FIX texts as tests write them: '|' stands for SOH, and Fix() adds the BeginString,
// BodyLength and CheckSum around a body.
#include <cstdio>
#include <string>
#include <string_view>

namespace mvr::test {

inline std::string Wire(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '|')
            c = '\x01';
    return out;
}

inline std::string Bars(std::string text) {
    for (char& c : text)
        if (c == '\x01')
            c = '|';
    return text;
}

// `body` runs from 35= to its last SOH.
inline std::string Fix(std::string_view body) {
    const std::string b = Wire(body);
    std::string text = "8=FIX.4.4\x01"
                       "9=" +
                       std::to_string(b.size()) + "\x01" + b;
    unsigned sum = 0;
    for (const unsigned char c : text)
        sum += c;
    char tail[16];
    std::snprintf(tail, sizeof tail, "10=%03u\x01", sum % 256);
    return text + tail;
}

} // namespace mvr::test
