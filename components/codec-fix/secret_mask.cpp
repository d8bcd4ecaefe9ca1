#include "components/codec-fix/secret_mask.h"

#include "components/codec-fix/fix_data_fields.h"
#include "components/codec-fix/fix_wire.h"

#include <array>
#include <optional>

namespace mvr::fix {

namespace {

constexpr std::array<long, 5> kSecretTags{91, 96, 553, 554, 925};

// The tag at `pos` when the text there reads "<digits>=", else -1; `value_start` is
// set past the "=".
long TagAt(std::u16string_view text, std::size_t pos, std::size_t& value_start) {
    long tag = 0;
    std::size_t i = pos;
    while (i < text.size() && i - pos < static_cast<std::size_t>(kMaxTagDigits) &&
           IsDigit(text[i])) {
        tag = tag * 10 + (text[i] - u'0');
        ++i;
    }
    if (i == pos || i >= text.size() || text[i] != u'=')
        return -1;
    value_start = i + 1;
    return tag;
}

// Where a data value after its length field ends: where the length says when an SOH
// stands there. Otherwise the length is wrong and nobody knows where the value ends:
// a secret is masked to the end of the text, any other value ends at its first SOH.
std::size_t DataEnd(std::u16string_view text, std::size_t value_start, long declared, bool secret,
                    std::size_t first_soh) {
    const std::size_t room = text.size() - value_start;
    const auto length = static_cast<std::size_t>(declared);
    if (length < room && text[value_start + length] == kSoh)
        return value_start + length;
    return secret ? text.size() : first_soh;
}

// Masks `text`; `at` (a position in `text`) is turned into where its
// character went in `out`. Inside a masked value that is the start of the mask.
std::u16string Mask(std::u16string_view text, std::size_t& at) {
    std::u16string out;
    out.reserve(text.size());
    std::optional<std::size_t> mapped;
    std::size_t pos = 0;
    long previous_tag = -1;
    long declared_length = -1; // of the field before, when it is a plain number
    while (pos < text.size()) {
        std::size_t value_start = pos;
        const long tag = TagAt(text, pos, value_start);
        const bool secret = tag >= 0 && IsSecretTag(tag);
        std::size_t value_end = FindSoh(text, tag < 0 ? pos : value_start);
        if (tag > 0 && LengthTagOf(tag) == previous_tag && declared_length >= 0)
            value_end = DataEnd(text, value_start, declared_length, secret, value_end);
        const std::size_t shown_end = secret ? value_start : value_end;
        if (!mapped && at >= pos && at <= value_end)
            mapped = out.size() + (at < shown_end ? at - pos : shown_end - pos);
        out.append(text.substr(pos, shown_end - pos));
        if (secret)
            out.append(kMaskedValue);
        const std::u16string_view value = text.substr(value_start, value_end - value_start);
        previous_tag = tag;
        declared_length = tag >= 0 && AllDigits(value) ? ReadDecimal(value) : -1;
        if (value_end < text.size())
            out.push_back(kSoh);
        pos = value_end + 1;
    }
    at = mapped.value_or(out.size());
    return out;
}

} // namespace

bool IsSecretTag(long tag) {
    for (const long secret : kSecretTags)
        if (tag == secret)
            return true;
    return false;
}

std::u16string MaskSecrets(std::u16string_view text) {
    std::size_t at = text.size();
    return Mask(text, at);
}

std::string MaskSecrets(std::string_view bytes) {
    std::u16string wide(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        wide[i] = static_cast<unsigned char>(bytes[i]);
    const std::u16string masked = MaskSecrets(wide);
    // Every character is a byte of the input or of the mask: each fits in one byte again.
    std::string out(masked.size(), '\0');
    for (std::size_t i = 0; i < masked.size(); ++i)
        out[i] = static_cast<char>(masked[i]);
    return out;
}

std::u16string MaskedExcerpt(std::u16string_view text, std::size_t at, std::size_t length) {
    std::u16string masked = Mask(text, at);
    return masked.substr(at, length);
}

} // namespace mvr::fix
