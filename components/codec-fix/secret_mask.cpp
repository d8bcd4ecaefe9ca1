#include "components/codec-fix/secret_mask.h"

#include "components/codec-fix/fix_wire.h"

#include <array>

namespace mvr::fix {

namespace {

constexpr std::array<long, 4> kSecretTags{96, 553, 554, 925};
constexpr long kRawDataLength = 95;
constexpr long kRawData = 96;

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

std::size_t NextSoh(std::u16string_view text, std::size_t from) {
    const std::size_t soh = text.find(kSoh, from);
    return soh == std::u16string_view::npos ? text.size() : soh;
}

} // namespace

bool IsSecretTag(long tag) {
    for (const long secret : kSecretTags)
        if (tag == secret)
            return true;
    return false;
}

std::u16string MaskSecrets(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    long raw_data_length = -1;
    while (pos < text.size()) {
        std::size_t value_start = 0;
        const long tag = TagAt(text, pos, value_start);
        std::size_t value_end = NextSoh(text, tag < 0 ? pos : value_start);
        if (tag == kRawData && raw_data_length >= 0) {
            const std::size_t declared =
                value_start + static_cast<std::size_t>(raw_data_length) < text.size()
                    ? value_start + static_cast<std::size_t>(raw_data_length)
                    : text.size();
            if (declared > value_end)
                value_end = NextSoh(text, declared);
        }
        if (tag >= 0 && IsSecretTag(tag)) {
            out.append(text.substr(pos, value_start - pos));
            out.append(kMaskedValue);
        } else {
            out.append(text.substr(pos, value_end - pos));
        }
        raw_data_length = tag == kRawDataLength && value_end > value_start &&
                                  AllDigits(text.substr(value_start, value_end - value_start))
                              ? ReadDecimal(text.substr(value_start, value_end - value_start))
                              : -1;
        if (value_end < text.size())
            out.push_back(kSoh);
        pos = value_end + 1;
    }
    return out;
}

} // namespace mvr::fix
