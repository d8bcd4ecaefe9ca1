#include "platform/text/convert.h"

#include <boost/locale/utf.hpp>

namespace mvr::text {
namespace {

namespace utf = boost::locale::utf;

constexpr utf::code_point kReplacement = 0xFFFD;

// Decodes `in` with one UTF and encodes with another, putting U+FFFD for each sequence
// that does not decode.
template <class To, class From> std::basic_string<To> Recode(std::basic_string_view<From> in) {
    std::basic_string<To> out;
    out.reserve(in.size());
    auto it = in.begin();
    const auto end = in.end();
    auto sink = std::back_inserter(out);
    while (it != end) {
        const auto start = it;
        utf::code_point cp = utf::utf_traits<From>::decode(it, end);
        if (cp == utf::illegal || cp == utf::incomplete) {
            // The decoder may have eaten units that start the next character: resume
            // right after the bad lead, skipping only the trail units that belong to it.
            cp = kReplacement;
            it = start + 1;
            if constexpr (sizeof(From) == 1) {
                while (it != end && utf::utf_traits<From>::is_trail(*it))
                    ++it;
            }
        }
        utf::utf_traits<To>::encode(cp, sink);
    }
    return out;
}

} // namespace

std::string ToUtf8(std::u16string_view text) {
    return Recode<char>(text);
}

std::u16string FromUtf8(std::string_view text) {
    return Recode<char16_t>(text);
}

std::string Narrow(std::u16string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(text[i] & 0xFF));
    return out;
}

std::u16string Widen(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    return out;
}

} // namespace mvr::text
