#include "components/codec-exchange/text_view.h"

#include <cstdint>
#include <cstring>

namespace mvr::xc {

bool TrimBlanks(std::u16string& text) {
    const std::u16string_view kept = Trimmed(text);
    const std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
    const std::size_t length = kept.size();
    text.erase(0, begin);
    text.resize(length);
    return text.empty();
}

bool HasNonZeroDigit(std::u16string_view text, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count && i < text.size(); ++i) {
        if (text[i] >= u'1' && text[i] <= u'9')
            return true;
    }
    return false;
}

bool HasNul(std::u16string_view text) {
    // Eight characters per step, compared at once; the rest one by one.
    using Lanes = std::uint16_t __attribute__((vector_size(16)));
    constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(char16_t);
    Lanes zeros{};
    std::size_t at = 0;
    for (; at + kLanes <= text.size(); at += kLanes) {
        Lanes eight;
        std::memcpy(&eight, text.data() + at, sizeof eight);
        zeros |= eight == Lanes{};
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &zeros, sizeof halves);
    if ((halves[0] | halves[1]) != 0)
        return true;
    for (; at < text.size(); ++at) {
        if (text[at] == u'\0')
            return true;
    }
    return false;
}

std::u16string Widen(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace mvr::xc
