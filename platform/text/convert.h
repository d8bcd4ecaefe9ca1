#pragma once
// Conversions between the UTF-16 texts of the component interfaces and 8-bit texts.
// The system's 8-bit texts are Latin-1: Narrow keeps each code unit's low byte and
// Widen maps each byte to one unit, so Widen(Narrow(x)) == x for every unit below 256.
// UTF-8 is for the world outside (terminals, syslog, files meant for people).
#include <optional>
#include <string>
#include <string_view>

namespace mvr::text {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD; nothing is dropped silently.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Each invalid or truncated sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);

// Strict UTF-8 to UTF-16 (no over-long forms, no encoded surrogates, nothing cut off);
// nullopt when the bytes are not UTF-8, so a caller can try another encoding.
std::optional<std::u16string> TryFromUtf8(std::string_view text);

// True when every surrogate in `text` is part of a pair.
bool IsWellFormedUtf16(std::u16string_view text);

// UTF-8 that keeps every byte, for file names: a byte that is not part of valid UTF-8
// becomes the lone low surrogate 0xDC80..0xDCFF, and ToUtf8KeepingBytes turns that back
// into the byte, so any file name survives the round trip. Other unpaired surrogates
// are written as their three-byte form.
std::u16string FromUtf8KeepingBytes(std::string_view text);
std::string ToUtf8KeepingBytes(std::u16string_view text);

// Latin-1: the low byte of each unit.
std::string Narrow(std::u16string_view text);

// Latin-1: each byte one unit.
std::u16string Widen(std::string_view text);

} // namespace mvr::text
