#pragma once
// UTF-8, UTF-16 and Latin-1 conversions for the registry file.
#include <optional>
#include <string>
#include <string_view>

namespace mvr::registry {

// Strict UTF-8 (no overlongs, no surrogates); nullopt when the bytes are not UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view bytes);

// Each byte becomes one code unit.
std::u16string Latin1ToUtf16(std::string_view bytes);

// Expects well-formed UTF-16 (callers check with IsWellFormed first).
std::string Utf16ToUtf8(std::u16string_view text);

// No unpaired surrogates.
bool IsWellFormed(std::u16string_view text);

} // namespace mvr::registry
