/*
 * Writes printf-style output into a narrow or wide string from a span of type-erased arguments.
 * FormatImpl scans the format and copies the literal runs. It parses each conversion with
 * ParseSpec and takes arguments in printf order: the '*' width, then the '*' precision, then the
 * value. Matches checks each argument's kind before any of its values is read. Integers are
 * reduced to the conversion's size and written here or through snprintf, and floating values
 * always go through snprintf. Texts, characters and pointers are built as a body in the output's
 * units and then padded. A fault writes a marker, and the scan goes on with the next conversion.
 */
#include "platform/text/format.h"

#include "platform/text/convert.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace mvr::text {
namespace {

using detail::Accepts;
using detail::SizeMod;
using detail::Spec;
using Kind = FormatArg::Kind;

// Upper bound for a width or precision taken from a '*' argument; ParseSpec uses the same bound
// for written digits.
constexpr int kMaxField = 1 << 20;

// Gives the text after '!' in a marker when an argument has the wrong kind: a double passed to %d
// writes "<%d!floating>".
const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Signed:
        return "integer";
    case Kind::Unsigned:
        return "unsigned";
    case Kind::Char:
        return "char";
    case Kind::WChar:
        return "wide char";
    case Kind::Double:
        return "floating";
    case Kind::Narrow:
        return "narrow string";
    case Kind::Wide:
        return "wide string";
    case Kind::Pointer:
        return "pointer";
    }
    return "?";
}

// Appends 8-bit text to either kind of output (widened for wide output).
void Append(std::string& out, std::string_view text) {
    out += text;
}
// Goes through unsigned char so that bytes from 0x80 up become units 0x80..0xFF rather than
// 0xFF80..0xFFFF.
void Append(std::u16string& out, std::string_view text) {
    for (const char c : text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}
// AppendUnits writes text that already has a unit width. UTF-16 going into narrow output keeps
// each unit's low byte, 8-bit text going into wide output is widened, and text of the same width
// is copied.
void AppendUnits(std::string& out, std::u16string_view text) {
    out += Narrow(text);
}
void AppendUnits(std::u16string& out, std::u16string_view text) {
    out += text;
}
void AppendUnits(std::string& out, std::string_view text) {
    out += text;
}
void AppendUnits(std::u16string& out, std::string_view text) {
    Append(out, text);
}

template <class Char>
void AppendSpecText(std::basic_string<Char>& out, std::basic_string_view<Char> text) {
    AppendUnits(out, text);
}

// Writes the marker in place of a conversion, for example "<%*d!missing>" when the '*' width has
// no argument left.
template <class Char>
void Marker(std::basic_string<Char>& out, std::basic_string_view<Char> spec,
            std::string_view what) {
    Append(out, "<");
    AppendSpecText(out, spec);
    Append(out, "!");
    Append(out, what);
    Append(out, ">");
}

// The conversion text for the C library's printf, with the given length modifier.
std::string CSpec(const Spec& s, int width, bool left, int precision, std::string_view length,
                  char conv) {
    // Builds the printf conversion from the parsed flags and from the width and precision in
    // effect, which may have come from '*'. For example, '+' with width 8, precision 3, length
    // "ll" and 'd' gives "%+8.3lld".
    std::string spec = "%";
    if (left)
        spec += '-';
    if (s.plus)
        spec += '+';
    if (s.space)
        spec += ' ';
    if (s.alt)
        spec += '#';
    if (s.zero)
        spec += '0';
    if (width >= 0)
        spec += std::to_string(width);
    if (precision >= 0) {
        spec += '.';
        spec += std::to_string(precision);
    }
    spec += length;
    spec += conv;
    return spec;
}

// Output under 128 chars comes straight from the stack buffer. Longer output is measured by the
// first call's return value and written again into a string of that size plus the terminator,
// which the resize then drops. A negative return yields an empty string.
template <class T> std::string CFormat(const std::string& spec, T value) {
    std::array<char, 128> small{};
    const int n = std::snprintf(small.data(), small.size(), spec.c_str(), value);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < small.size())
        return std::string(small.data(), static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

int BitsOf(SizeMod size) {
    switch (size) {
    case SizeMod::hh:
        return 8;
    case SizeMod::h:
        return 16;
    case SizeMod::ll:
    case SizeMod::I64:
    case SizeMod::I:
    case SizeMod::j:
    case SizeMod::z:
    case SizeMod::t:
        return 64;
    default:
        return 32; // none, l, w, I32, L: long is 32 bits on the system's platform
    }
}

// Signed arguments keep their value in i and every other integer kind in u; MakeArg stores Char
// sign-extended and WChar masked to 16 bits.
std::uint64_t RawBits(const FormatArg& arg) {
    return arg.kind == Kind::Signed ? static_cast<std::uint64_t>(arg.i) : arg.u;
}

// Integers: the common specs (flags '-' and '0', a width) are written here directly; the
// rest (precision, '+', ' ', '#') go through the C library, whose rules match.
template <class Char>
void AppendInteger(std::basic_string<Char>& out, const Spec& s, const FormatArg& arg, int width,
                   bool left, int precision) {
    // Reduces the argument to the size the callee would read. With hh, 200 stays 200, and because
    // bit 7 is set, %hhd sign-extends it to -56. With h, 70000 is masked to 4464.
    const int bits = BitsOf(s.size);
    std::uint64_t raw = RawBits(arg);
    if (bits < 64)
        raw &= (std::uint64_t{1} << bits) - 1;
    const bool is_signed = s.conv == 'd' || s.conv == 'i';
    std::int64_t value = static_cast<std::int64_t>(raw);
    if (is_signed && bits < 64 && (raw >> (bits - 1)) != 0)
        value = static_cast<std::int64_t>(raw | ~((std::uint64_t{1} << bits) - 1));
    // Precision and the '+', ' ' and '#' flags are left to snprintf, which gets the
    // already-reduced value at 64 bits with "ll".
    if (precision >= 0 || s.plus || s.space || s.alt) {
        Append(out, is_signed ? CFormat(CSpec(s, width, left, precision, "ll", 'd'),
                                        static_cast<long long>(value))
                              : CFormat(CSpec(s, width, left, precision, "ll", s.conv),
                                        static_cast<unsigned long long>(raw)));
        return;
    }
    const bool negative = is_signed && value < 0;
    // Unsigned negation gives the magnitude even of the most negative 64-bit value, without
    // overflow.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : raw;
    const int base = s.conv == 'x' || s.conv == 'X' ? 16 : s.conv == 'o' ? 8 : 10;
    // 24 chars hold the longest result, 22 octal digits for 64 bits.
    std::array<char, 24> digits{};
    const auto end =
        std::to_chars(digits.data(), digits.data() + digits.size(), magnitude, base).ptr;
    const auto count = static_cast<std::size_t>(end - digits.data());
    if (s.conv == 'X')
        for (std::size_t i = 0; i < count; ++i)
            if (digits[i] >= 'a')
                digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
    // The sign counts toward the width and goes before any zero padding, so -42 with "%06d" gives
    // "-00042". With '-', the '0' flag is ignored and the spaces go on the right.
    const std::size_t length = count + (negative ? 1 : 0);
    const std::size_t pad =
        width > 0 && static_cast<std::size_t>(width) > length ? width - length : 0;
    if (!left && !s.zero)
        out.append(pad, static_cast<Char>(' '));
    if (negative)
        out.push_back(static_cast<Char>('-'));
    if (!left && s.zero)
        out.append(pad, static_cast<Char>('0'));
    Append(out, std::string_view(digits.data(), count));
    if (left)
        out.append(pad, static_cast<Char>(' '));
}

// No length modifier is passed, so %Lf formats the double exactly as %f does.
std::string FormatDouble(const Spec& s, double value, int width, bool left, int precision) {
    return CFormat(CSpec(s, width, left, precision, "", s.conv), value);
}

// A string argument given to %p prints its data pointer, or zero for a null string pointer. The
// address is written as 16 upper-case hex digits with no prefix.
std::string FormatPointer(const FormatArg& arg) {
    const void* p = arg.p;
    if (arg.kind == Kind::Narrow)
        p = arg.null ? nullptr : arg.narrow.data();
    else if (arg.kind == Kind::Wide)
        p = arg.null ? nullptr : arg.wide.data();
    return CFormat(std::string("%016llX"),
                   static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
}

// Pads `body` (already in the output's units) to the width: spaces on the left, or zeros
// when the '0' flag is given, or spaces on the right with '-'. Used for texts, characters
// and pointers; numbers are padded by the C library.
template <class Char>
void AppendPadded(std::basic_string<Char>& out, const std::basic_string<Char>& body, int width,
                  bool left, bool zero) {
    const std::size_t pad =
        width > 0 && static_cast<std::size_t>(width) > body.size() ? width - body.size() : 0;
    if (!left)
        out.append(pad, static_cast<Char>(zero ? '0' : ' '));
    out += body;
    if (left)
        out.append(pad, static_cast<Char>(' '));
}

// Precision caps the number of units taken from the text. A null string is "(null)" under the same
// cap, so %.3s of a null pointer writes "(nu".
template <class Char> std::basic_string<Char> TextBody(const FormatArg& arg, int precision) {
    std::basic_string<Char> body;
    auto limit = [&](std::size_t n) {
        return precision >= 0 ? std::min<std::size_t>(n, static_cast<std::size_t>(precision)) : n;
    };
    if (arg.null) {
        const std::string_view null_text = "(null)";
        Append(body, null_text.substr(0, limit(null_text.size())));
    } else if (arg.kind == Kind::Narrow) {
        AppendUnits(body, arg.narrow.substr(0, limit(arg.narrow.size())));
    } else {
        AppendUnits(body, arg.wide.substr(0, limit(arg.wide.size())));
    }
    return body;
}

// A wide conversion keeps 16 bits of a non-Char argument; anything else keeps 8. For example,
// 0x20AC through %c in narrow output writes the byte 0xAC.
template <class Char> std::basic_string<Char> CharBody(const Spec& s, const FormatArg& arg) {
    const std::uint64_t raw = RawBits(arg);
    // A narrow char argument is one byte whatever the conversion wants (its raw bits are
    // sign-extended for integer conversions).
    const bool wide = detail::WantsWide<Char>(s) && arg.kind != Kind::Char;
    const char16_t unit = static_cast<char16_t>(wide ? raw & 0xFFFF : raw & 0xFF);
    std::basic_string<Char> body;
    AppendUnits(body, std::u16string_view(&unit, 1));
    return body;
}

template <class Char>
void FormatImpl(std::basic_string<Char>& out, std::basic_string_view<Char> fmt,
                std::span<const FormatArg> args) {
    std::size_t next = 0;
    // Returns null once the span is used up, which each caller turns into a "missing" marker.
    auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
    std::size_t i = 0;
    while (i < fmt.size()) {
        const std::size_t pct = fmt.find(Char('%'), i);
        if (pct == std::basic_string_view<Char>::npos) {
            out.append(fmt.substr(i));
            return;
        }
        out.append(fmt.substr(i, pct - i));
        // ParseSpec always returns an end past the '%', even for a cut-off or unknown conversion,
        // so the scan always advances.
        const Spec s = detail::ParseSpec(fmt, pct);
        const std::basic_string_view<Char> spec_text = fmt.substr(pct, s.end - pct);
        i = s.end;
        if (!s.valid) {
            Marker(out, spec_text, "bad conversion");
            continue;
        }
        if (s.conv == '%') {
            out.push_back(Char('%'));
            continue;
        }
        int width = s.width;
        bool left = s.left;
        int precision = s.precision;
        // Each '*' argument is consumed even if the conversion fails later. Only its low 32 bits
        // are read, as an int would be. A width of -5 becomes a left-aligned width of 5.
        if (s.width_star) {
            const FormatArg* w = take();
            if (w == nullptr || !detail::IsIntegerKind(w->kind)) {
                Marker(out, spec_text, w == nullptr ? "missing" : KindName(w->kind));
                continue;
            }
            const auto value = static_cast<std::int32_t>(RawBits(*w) & 0xFFFFFFFFu);
            if (value < 0)
                left = true;
            width = static_cast<int>(std::min<std::int64_t>(
                value < 0 ? -static_cast<std::int64_t>(value) : value, kMaxField));
        }
        if (s.precision_star) {
            const FormatArg* p = take();
            if (p == nullptr || !detail::IsIntegerKind(p->kind)) {
                Marker(out, spec_text, p == nullptr ? "missing" : KindName(p->kind));
                continue;
            }
            const auto value = static_cast<std::int32_t>(RawBits(*p) & 0xFFFFFFFFu);
            // A negative '*' precision acts as if no precision were written.
            precision = value < 0 ? -1 : std::min<int>(value, kMaxField);
        }
        const FormatArg* arg = take();
        if (arg == nullptr) {
            Marker(out, spec_text, "missing");
            continue;
        }
        // The kind is checked before any field of the argument is read, so a mismatch never
        // formats the wrong member; the argument still counts as taken.
        const Accepts want = detail::AcceptsOf<Char>(s);
        if (!detail::Matches(want, arg->kind)) {
            Marker(out, spec_text, KindName(arg->kind));
            continue;
        }
        switch (want) {
        case Accepts::Integer:
            AppendInteger(out, s, *arg, width, left, precision);
            break;
        case Accepts::Floating:
            Append(out, FormatDouble(s, arg->d, width, left, precision));
            break;
        case Accepts::Character:
            AppendPadded(out, CharBody<Char>(s, *arg), width, left, s.zero);
            break;
        case Accepts::Text:
        case Accepts::WideText:
            AppendPadded(out, TextBody<Char>(*arg, precision), width, left, s.zero);
            break;
        case Accepts::Pointer: {
            std::basic_string<Char> body;
            Append(body, FormatPointer(*arg));
            // Pointers are padded with spaces even when the '0' flag is given.
            AppendPadded(out, body, width, left, false);
            break;
        }
        case Accepts::Percent:
            break;
        }
    }
}

} // namespace

void VFormatTo(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
    FormatImpl<char>(out, fmt, args);
}

void VFormatTo(std::u16string& out, std::u16string_view fmt, std::span<const FormatArg> args) {
    FormatImpl<char16_t>(out, fmt, args);
}

} // namespace mvr::text
