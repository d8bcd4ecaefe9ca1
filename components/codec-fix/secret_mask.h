#pragma once
// Received texts are quoted in reports; the values of the fields that carry secrets
// are replaced first: SecureData (91), RawData (96), Username (553), Password (554),
// NewPassword (925).
#include <cstddef>
#include <string>
#include <string_view>

namespace mvr::fix {

// What a secret value is replaced with: the same for every value, so that its
// length does not show either.
inline constexpr std::u16string_view kMaskedValue = u"***";

bool IsSecretTag(long tag);

// `text` with every secret field's value replaced. Fields start at the beginning of
// the text and after each SOH; text that is not a field is copied as it is. A secret
// data value right after its length field runs at least as far as that length says,
// SOHs included, and on to the next SOH.
std::u16string MaskSecrets(std::u16string_view text);
// The same for 8-bit wire bytes (Latin-1, one byte per character), as the listeners
// trace them.
std::string MaskSecrets(std::string_view bytes);

// At most `length` characters of the masked text, from where character `at` of
// `text` went. The whole text is masked first: the field an excerpt starts in may be
// a secret that began before it.
std::u16string MaskedExcerpt(std::u16string_view text, std::size_t at, std::size_t length);

} // namespace mvr::fix
