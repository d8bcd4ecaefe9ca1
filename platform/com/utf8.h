#pragma once
// UTF-8 <-> UTF-16 for file names kept in the registry. Bytes that are not UTF-8 pass
// through as the code units 0xDC80..0xDCFF and come back unchanged, so any file name
// survives the round trip.
#include "platform/text/convert.h"

#include <string>
#include <string_view>

namespace mvr::com_detail {

inline std::u16string WidenUtf8(std::string_view text) {
    return text::FromUtf8KeepingBytes(text);
}

inline std::string NarrowUtf8(std::u16string_view text) {
    return text::ToUtf8KeepingBytes(text);
}

} // namespace mvr::com_detail
