#pragma once
// Wire texts are traced; the values of the fields that carry secrets are replaced first:
// SecureData (91, as long as SecureDataLen 90 says), RawData (96, as long as RawDataLength
// 95 says), Username (553), Password (554), NewPassword (925).
#include <string>
#include <string_view>

namespace mvr::listeners {

inline constexpr std::string_view kMaskedValue = "***";

// `text` (Latin-1 FIX tag=value) with every secret value replaced. Fields start at the
// beginning and after each SOH; what is not a field is copied as it is.
std::string MaskSecrets(std::string_view text);

} // namespace mvr::listeners
