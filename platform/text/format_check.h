/*
 * Parses one printf conversion into a Spec and works out which argument it accepts, both in
 * constant evaluation for literal formats and at run time. ParseSpec reads the flags, width,
 * precision and size in that order. AcceptsOf and WantsWide pick the accepted argument from the
 * letter, the size and whether the format is wide. Matches compares that with an argument's kind.
 * CheckFormat walks a format with the same parser and takes arguments in the same order as the
 * formatter.
 */
#pragma once
// The conversion-spec parser shared by the compile-time check and the formatter.
#include "platform/text/format.h"

#include <string_view>
#include <type_traits>

namespace mvr::text::detail {

enum class SizeMod : std::uint8_t { None, hh, h, l, ll, I, I32, I64, L, w, j, z, t };

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    bool width_star = false, precision_star = false;
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    SizeMod size = SizeMod::None;
    char conv = 0;       // the conversion letter; 0 when the conversion is cut off
    std::size_t end = 0; // index just past the conversion
    bool valid = false;  // a conversion this formatter knows
};

// What a conversion accepts.
enum class Accepts : std::uint8_t {
    Integer,
    Character,
    Floating,
    Text,
    WideText,
    Pointer,
    Percent
};

// The size modifiers that are one letter alone ("h", "l" and "I" may take more).
struct OneLetterSize {
    char letter;
    SizeMod size;
};
// Tried only when the size is not h, l or I, whose longer forms are read first.
inline constexpr OneLetterSize kOneLetterSizes[] = {
    {'L', SizeMod::L}, {'w', SizeMod::w}, {'j', SizeMod::j}, {'z', SizeMod::z}, {'t', SizeMod::t},
};

template <class Char> constexpr bool IsDigit(Char c) {
    return c >= Char('0') && c <= Char('9');
}

// Parses the conversion that starts at fmt[pos] == '%'.
template <class Char> constexpr Spec ParseSpec(std::basic_string_view<Char> fmt, std::size_t pos) {
    Spec s;
    std::size_t i = pos + 1;
    const std::size_t n = fmt.size();
    // Flags are read up to the first character that is not a flag, in any order and with repeats,
    // so "%-0-5d" sets left and zero.
    for (; i < n; ++i) {
        const Char c = fmt[i];
        if (c == Char('-'))
            s.left = true;
        else if (c == Char('+'))
            s.plus = true;
        else if (c == Char(' '))
            s.space = true;
        else if (c == Char('#'))
            s.alt = true;
        else if (c == Char('0'))
            s.zero = true;
        else
            break;
    }
    constexpr int kLimit = 1 << 20; // wider fields are taken as this wide
    // Digits past the limit are still consumed, so the conversion ends in the right place, but
    // they are no longer added: "%99999999d" gets width 1048576. Checking before each step keeps
    // the int from overflowing.
    auto number = [&](int& out) {
        out = 0;
        while (i < n && IsDigit(fmt[i])) {
            if (out < kLimit)
                out = out * 10 + static_cast<int>(fmt[i] - Char('0'));
            ++i;
        }
        if (out > kLimit)
            out = kLimit;
    };
    if (i < n && fmt[i] == Char('*')) {
        s.width_star = true;
        ++i;
    } else if (i < n && IsDigit(fmt[i])) {
        number(s.width);
    }
    if (i < n && fmt[i] == Char('.')) {
        ++i;
        if (i < n && fmt[i] == Char('*')) {
            s.precision_star = true;
            ++i;
        } else {
            number(s.precision); // "%.f" is precision 0
        }
    }
    // Reads past the end as 0, so a format cut off after "%l" or "%I6" is never read out of range.
    auto at = [&](std::size_t k) { return k < n ? fmt[k] : Char(0); };
    const Char c0 = at(i);
    if (c0 == Char('h')) {
        s.size = at(i + 1) == Char('h') ? SizeMod::hh : SizeMod::h;
        i += s.size == SizeMod::hh ? 2 : 1;
    } else if (c0 == Char('l')) {
        s.size = at(i + 1) == Char('l') ? SizeMod::ll : SizeMod::l;
        i += s.size == SizeMod::ll ? 2 : 1;
    } else if (c0 == Char('I')) {
        if (at(i + 1) == Char('6') && at(i + 2) == Char('4')) {
            s.size = SizeMod::I64;
            i += 3;
        } else if (at(i + 1) == Char('3') && at(i + 2) == Char('2')) {
            s.size = SizeMod::I32;
            i += 3;
        } else {
            s.size = SizeMod::I;
            i += 1;
        }
    } else {
        for (const auto& m : kOneLetterSizes) {
            if (c0 == Char(m.letter)) {
                s.size = m.size;
                ++i;
                break;
            }
        }
    }
    // A format that ends inside a conversion leaves conv 0 and valid false, with end at the
    // format's end.
    if (i >= n) {
        s.end = n;
        return s;
    }
    const Char conv = fmt[i];
    s.end = i + 1;
    // Units from 128 up become '?', which no case accepts, so U+0164 cannot pass for 'd' through
    // its low byte.
    s.conv = static_cast<std::make_unsigned_t<Char>>(conv) < 128 ? static_cast<char>(conv) : '?';
    switch (s.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
    case 'p':
    case '%':
        s.valid = true;
        break;
    default:
        s.valid = false;
    }
    return s;
}

// Whether a string or character conversion wants the wide form.
template <class Char> constexpr bool WantsWide(const Spec& s) {
    if (s.size == SizeMod::h)
        return false;
    if (s.size == SizeMod::l || s.size == SizeMod::w)
        return true;
    const bool lower = s.conv == 's' || s.conv == 'c';
    return lower == std::is_same_v<Char, char16_t>;
}

template <class Char> constexpr Accepts AcceptsOf(const Spec& s) {
    switch (s.conv) {
    case 'c':
    case 'C':
        return Accepts::Character;
    case 's':
    case 'S':
        return WantsWide<Char>(s) ? Accepts::WideText : Accepts::Text;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return Accepts::Floating;
    case 'p':
        return Accepts::Pointer;
    case '%':
        return Accepts::Percent;
    default:
        return Accepts::Integer;
    }
}

// Character conversions take any integer kind. %p also takes a string, whose data pointer is
// printed.
constexpr bool Matches(Accepts want, FormatArg::Kind kind) {
    using K = FormatArg::Kind;
    const bool integer =
        kind == K::Signed || kind == K::Unsigned || kind == K::Char || kind == K::WChar;
    switch (want) {
    case Accepts::Integer:
    case Accepts::Character:
        return integer;
    case Accepts::Floating:
        return kind == K::Double;
    case Accepts::Text:
        return kind == K::Narrow;
    case Accepts::WideText:
        return kind == K::Wide;
    case Accepts::Pointer:
        return kind == K::Pointer || kind == K::Narrow || kind == K::Wide;
    case Accepts::Percent:
        return true;
    }
    return false;
}

constexpr bool IsIntegerKind(FormatArg::Kind kind) {
    return Matches(Accepts::Integer, kind);
}

template <class Char>
constexpr const char* CheckFormat(std::basic_string_view<Char> fmt,
                                  std::span<const FormatArg::Kind> kinds) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != Char('%'))
            continue;
        const Spec s = ParseSpec(fmt, i);
        if (!s.valid)
            return "unknown or cut-off conversion";
        // Setting i to end - 1 lets the loop's increment land just past the conversion. A bad
        // conversion ends the check at once, so the consteval constructor throws and the literal
        // does not compile.
        i = s.end - 1;
        if (s.conv == '%')
            continue;
        // Arguments are used in the same order as in FormatImpl: the '*' width, the '*' precision,
        // then the value, each checked before it is counted.
        if (s.width_star) {
            if (next >= kinds.size() || !IsIntegerKind(kinds[next]))
                return "'*' width needs an integer argument";
            ++next;
        }
        if (s.precision_star) {
            if (next >= kinds.size() || !IsIntegerKind(kinds[next]))
                return "'*' precision needs an integer argument";
            ++next;
        }
        if (next >= kinds.size())
            return "too few arguments";
        if (!Matches(AcceptsOf<Char>(s), kinds[next]))
            return "argument type does not match its conversion";
        ++next;
    }
    return nullptr;
}

} // namespace mvr::text::detail
