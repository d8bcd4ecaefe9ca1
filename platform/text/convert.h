#pragma once
// Conversions between the UTF-16 texts of the component interfaces and 8-bit texts.
// The system's 8-bit texts are Latin-1: Narrow keeps each code unit's low byte and
// Widen maps each byte to one unit, so Widen(Narrow(x)) == x for every unit below 256.
// UTF-8 is for the world outside (terminals, syslog, files meant for people).
#include <string>
#include <string_view>

namespace mvr::text {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD; nothing is dropped silently.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Each invalid or truncated sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);

// Latin-1: the low byte of each unit.
std::string Narrow(std::u16string_view text);

// Latin-1: each byte one unit.
std::u16string Widen(std::string_view text);

} // namespace mvr::text
