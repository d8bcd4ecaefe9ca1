/*
 * Out-of-line text helpers: trimming in place, scanning a bounded range for digits, and widening
 * ASCII.
 */
#include "components/codec-exchange/text_view.h"

namespace mvr::xc {

bool TrimBlanks(std::u16string& text) {
    const std::u16string_view kept = Trimmed(text);
    // kept lies within text, so this difference is its start offset.
    const std::size_t begin = static_cast<std::size_t>(kept.data() - text.data());
    const std::size_t length = kept.size();
    text.erase(0, begin);
    // After the erase, resize cuts the trailing white space; an all-white text keeps length 0.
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

std::u16string Widen(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace mvr::xc
