#pragma once
// Received texts are quoted in reports; the values of the fields that carry secrets
// are replaced first: RawData (96), Username (553), Password (554), NewPassword (925).
#include <string>
#include <string_view>

namespace mvr::fix {

// What a secret value is replaced with: the same for every value, so that its
// length does not show either.
inline constexpr std::u16string_view kMaskedValue = u"***";

bool IsSecretTag(long tag);

// `text` with every secret field's value replaced. Fields start at the beginning of
// the text and after each SOH; text that is not a field is copied as it is. A RawData
// value runs as far as the RawDataLength (95) before it says, SOHs included.
std::u16string MaskSecrets(std::u16string_view text);

} // namespace mvr::fix
