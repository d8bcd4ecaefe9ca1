#pragma once
// The encodings a registry file comes in, and the 8-bit code page of REGEDIT4 exports
// (Windows-1252). Decoding is lossless, so a line read and written back unchanged keeps
// its bytes.
#include <optional>
#include <string>
#include <string_view>

namespace mvr::registry {

enum class Encoding {
    kUtf8, // also the form of a new file
    kUtf8Bom,
    kUtf16Bom,    // little-endian, as Windows exports
    kUtf16NoBom,  // an export that lost its byte-order mark
    kWindows1252, // REGEDIT4 and other 8-bit files
};

// The file's bytes as text, and the encoding they were in. A UTF-16 text cut in the
// middle of a unit drops the odd byte and sets cut_unit.
std::u16string DecodeFile(std::string_view bytes, Encoding& encoding, bool& cut_unit);

// The text in the given encoding, with its byte-order mark; nullopt when a character
// has no place in an 8-bit file.
std::optional<std::string> EncodeFile(std::u16string_view text, Encoding encoding);

// One Windows-1252 byte and back. The five bytes the code page leaves undefined stand for
// the control characters of the same number, so that every byte survives.
char16_t FromWindows1252(unsigned char byte);
std::optional<unsigned char> ToWindows1252(char16_t c);

} // namespace mvr::registry
