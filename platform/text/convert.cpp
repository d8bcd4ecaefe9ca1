#include "platform/text/convert.h"

#include <boost/locale/utf.hpp>

#include <iterator>

namespace mvr::text {
namespace {

namespace utf = boost::locale::utf;

constexpr utf::code_point kReplacement = 0xFFFD;

// Lone low surrogates 0xDC80..0xDCFF carry the bytes of a file name that are not UTF-8.
constexpr char16_t kByteEscape = 0xDC00;

constexpr bool IsEscapedByte(char16_t unit) {
    return unit >= 0xDC80 && unit <= 0xDCFF;
}

template <class Unit> using Iter = typename std::basic_string_view<Unit>::const_iterator;

constexpr bool Decoded(utf::code_point cp) {
    return cp != utf::illegal && cp != utf::incomplete;
}

// Decodes `in` with one UTF and encodes with another. At each sequence that does not
// decode, `on_bad(start, end, sink)` writes what stands for it and returns where to go on:
// the decoder may have eaten units that start the next character.
template <class To, class From, class OnBad>
std::basic_string<To> Recode(std::basic_string_view<From> in, OnBad on_bad) {
    std::basic_string<To> out;
    out.reserve(in.size());
    auto sink = std::back_inserter(out);
    const auto end = in.end();
    for (auto it = in.begin(); it != end;) {
        const auto start = it;
        const utf::code_point cp = utf::utf_traits<From>::decode(it, end);
        if (Decoded(cp))
            utf::utf_traits<To>::encode(cp, sink);
        else
            it = on_bad(start, end, sink);
    }
    return out;
}

// Past a bad UTF-8 lead and the trail bytes that belong to it.
Iter<char> SkipBadSequence(Iter<char> bad, Iter<char> end) {
    ++bad;
    while (bad != end && utf::utf_traits<char>::is_trail(*bad))
        ++bad;
    return bad;
}

} // namespace

std::string ToUtf8(std::u16string_view text) {
    return Recode<char>(text, [](Iter<char16_t> bad, Iter<char16_t>, auto sink) {
        utf::utf_traits<char>::encode(kReplacement, sink);
        return bad + 1;
    });
}

std::u16string FromUtf8(std::string_view text) {
    return Recode<char16_t>(text, [](Iter<char> bad, Iter<char> end, auto sink) {
        utf::utf_traits<char16_t>::encode(kReplacement, sink);
        return SkipBadSequence(bad, end);
    });
}

std::optional<std::u16string> TryFromUtf8(std::string_view text) {
    bool failed = false;
    std::u16string out = Recode<char16_t>(text, [&failed](Iter<char>, Iter<char> end, auto) {
        failed = true;
        return end;
    });
    if (failed)
        return std::nullopt;
    return out;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (auto it = text.begin(); it != text.end();) {
        if (!Decoded(utf::utf_traits<char16_t>::decode(it, text.end())))
            return false;
    }
    return true;
}

std::u16string FromUtf8KeepingBytes(std::string_view text) {
    return Recode<char16_t>(text, [](Iter<char> bad, Iter<char>, auto sink) {
        *sink = static_cast<char16_t>(kByteEscape | static_cast<unsigned char>(*bad));
        return bad + 1;
    });
}

std::string ToUtf8KeepingBytes(std::u16string_view text) {
    return Recode<char>(text, [](Iter<char16_t> bad, Iter<char16_t>, auto sink) {
        if (IsEscapedByte(*bad))
            *sink = static_cast<char>(*bad & 0xFF);
        else
            utf::utf_traits<char>::encode(*bad, sink);
        return bad + 1;
    });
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
