#pragma once
// printf-style formatting with the Windows rules the system's texts were written for,
// byte for byte:
//   - in a wide format (FormatW) %s takes a wide string and %S a narrow one; in a narrow
//     format (Format) %s takes a narrow string and %S a wide one; %hs is always narrow,
//     %ls and %ws always wide. %c / %C / %hc / %lc follow the same rule for characters.
//   - a narrow text written into wide output is widened (Latin-1), a wide text written
//     into narrow output is narrowed (low byte), see convert.h;
//   - %d %i %u %x %X %o with no size or with l / w take 32 bits (long is 32 bits there),
//     h 16, hh 8, ll / I64 / j 64, I / z / t 64, I32 32: the argument is converted to
//     that width and signedness first, as the callee would read it;
//   - %f %e %E %g %G %a %A (L ignored: long double is double), %p (16 upper-case hex
//     digits), %% ; flags '-', '0' (also pads strings and characters with zeros), '+',
//     ' ' and '#' (sign flags ignored for unsigned, strings and characters), widths,
//     precisions and '*' for either (a negative '*' width means '-', a negative '*'
//     precision means none); a null string prints "(null)".
// Arguments are checked against their conversions. A literal format is checked at compile
// time (a mismatch does not compile). A format known only at run time is checked while it
// is written: a mismatch never reads memory wrongly; it writes a marker in place of the
// conversion, "<%d!wide string>" (the conversion as written and what was passed),
// "<%s!missing>" when arguments run out, "<%q!bad conversion>" for a conversion that
// does not exist (%n included). Unused extra arguments are ignored, as printf does.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace mvr::text {

// One type-erased argument.
struct FormatArg {
    enum class Kind : std::uint8_t {
        Signed,   // integers, bool, enums
        Unsigned, // unsigned integers
        Char,     // char: a narrow character, or its number (char is signed) for integers
        WChar,    // char16_t: a wide character, or its number
        Double,   // float, double, long double
        Narrow,   // const char*, std::string, std::string_view (null pointer allowed)
        Wide,     // const char16_t* (BSTR), std::u16string, std::u16string_view
        Pointer,  // other object pointers, for %p
    };
    Kind kind = Kind::Signed;
    bool null = false; // a null string pointer
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    const void* p = nullptr;
    std::string_view narrow;
    std::u16string_view wide;
};

namespace detail {

template <class T> constexpr FormatArg::Kind KindOf() {
    using U = std::remove_cvref_t<T>;
    using K = FormatArg::Kind;
    if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char> ||
                  std::is_same_v<U, unsigned char>)
        return K::Char;
    else if constexpr (std::is_same_v<U, char16_t> || std::is_same_v<U, wchar_t>)
        return K::WChar;
    else if constexpr (std::is_same_v<U, bool>)
        return K::Signed;
    else if constexpr (std::is_enum_v<U>)
        return std::is_signed_v<std::underlying_type_t<U>> ? K::Signed : K::Unsigned;
    else if constexpr (std::is_integral_v<U>)
        return std::is_signed_v<U> ? K::Signed : K::Unsigned;
    else if constexpr (std::is_floating_point_v<U>)
        return K::Double;
    else if constexpr (std::is_null_pointer_v<U>)
        return K::Pointer;
    else if constexpr (std::is_convertible_v<const U&, std::string_view>)
        return K::Narrow;
    else if constexpr (std::is_convertible_v<const U&, std::u16string_view>)
        return K::Wide;
    else if constexpr (std::is_pointer_v<std::decay_t<U>> || std::is_null_pointer_v<U>)
        return K::Pointer;
    else
        static_assert(sizeof(U) == 0, "this type cannot be formatted");
}

template <class T> FormatArg MakeArg(const T& value) {
    using U = std::remove_cvref_t<T>;
    using K = FormatArg::Kind;
    FormatArg arg;
    arg.kind = KindOf<T>();
    if constexpr (std::is_enum_v<U>) {
        if constexpr (std::is_signed_v<std::underlying_type_t<U>>)
            arg.i = static_cast<std::int64_t>(value);
        else
            arg.u = static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_same_v<U, unsigned char>) {
        arg.u = value;
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) {
        // char is signed where the system's texts were written: an integer conversion
        // reads the promoted (sign-extended) value; %c takes the low byte.
        arg.u =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(value)));
    } else if constexpr (std::is_same_v<U, char16_t> || std::is_same_v<U, wchar_t>) {
        arg.u = static_cast<std::uint64_t>(value) & 0xFFFF;
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U> || std::is_same_v<U, bool>)
            arg.i = static_cast<std::int64_t>(value);
        else
            arg.u = static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        arg.d = static_cast<double>(value);
    } else if constexpr (KindOf<T>() == K::Narrow) {
        if constexpr (std::is_array_v<U>) {
            // a buffer: up to its first NUL, never past its end
            arg.narrow = std::string_view(value, std::extent_v<U>);
            arg.narrow = arg.narrow.substr(0, arg.narrow.find('\0'));
        } else if constexpr (std::is_pointer_v<U>) {
            arg.null = value == nullptr;
            if (value != nullptr)
                arg.narrow = std::string_view(value);
        } else {
            arg.narrow = std::string_view(value);
        }
    } else if constexpr (KindOf<T>() == K::Wide) {
        if constexpr (std::is_array_v<U>) {
            arg.wide = std::u16string_view(value, std::extent_v<U>);
            arg.wide = arg.wide.substr(0, arg.wide.find(u'\0'));
        } else if constexpr (std::is_pointer_v<U>) {
            arg.null = value == nullptr;
            if (value != nullptr)
                arg.wide = std::u16string_view(value);
        } else {
            arg.wide = std::u16string_view(value);
        }
    } else if constexpr (std::is_null_pointer_v<U>) {
        arg.p = nullptr;
    } else {
        arg.p = static_cast<const void*>(value);
    }
    return arg;
}

// Compile-time check of a literal format against the argument kinds; the result is
// empty when they agree, otherwise a description of the first fault.
template <class Char>
constexpr const char* CheckFormat(std::basic_string_view<Char> fmt,
                                  std::span<const FormatArg::Kind> kinds);

} // namespace detail

// A format string, checked at compile time when it is a literal. Formats known only at
// run time come in as std::string_view / std::string (a plain `const char*` is wrapped in
// std::string_view) and are checked while written.
template <class Char, class... Args> class BasicFormatString {
public:
    template <std::size_t N>
    consteval BasicFormatString(const Char (&text)[N]) : text_(text, N - 1) {
        constexpr FormatArg::Kind kinds[] = {detail::KindOf<Args>()..., FormatArg::Kind::Signed};
        if (detail::CheckFormat<Char>(text_, std::span(kinds, sizeof...(Args))) != nullptr)
            throw "format string does not match its arguments"; // stops compilation
    }
    BasicFormatString(std::basic_string_view<Char> text) : text_(text) {}
    BasicFormatString(const std::basic_string<Char>& text) : text_(text) {}

    constexpr std::basic_string_view<Char> get() const { return text_; }

private:
    std::basic_string_view<Char> text_;
};

template <class... Args>
using FormatString = BasicFormatString<char, std::type_identity_t<Args>...>;
template <class... Args>
using WFormatString = BasicFormatString<char16_t, std::type_identity_t<Args>...>;

// Type-erased forms, for callers that keep arguments themselves.
void VFormatTo(std::string& out, std::string_view fmt, std::span<const FormatArg> args);
void VFormatTo(std::u16string& out, std::u16string_view fmt, std::span<const FormatArg> args);

template <class... Args> std::string Format(FormatString<Args...> fmt, const Args&... args) {
    const FormatArg list[] = {detail::MakeArg(args)..., FormatArg{}};
    std::string out;
    VFormatTo(out, fmt.get(), std::span(list, sizeof...(Args)));
    return out;
}

template <class... Args> std::u16string FormatW(WFormatString<Args...> fmt, const Args&... args) {
    const FormatArg list[] = {detail::MakeArg(args)..., FormatArg{}};
    std::u16string out;
    VFormatTo(out, fmt.get(), std::span(list, sizeof...(Args)));
    return out;
}

// Appending forms: the output goes after what `out` already holds.
template <class... Args>
void FormatTo(std::string& out, FormatString<Args...> fmt, const Args&... args) {
    const FormatArg list[] = {detail::MakeArg(args)..., FormatArg{}};
    VFormatTo(out, fmt.get(), std::span(list, sizeof...(Args)));
}

template <class... Args>
void FormatTo(std::u16string& out, WFormatString<Args...> fmt, const Args&... args) {
    const FormatArg list[] = {detail::MakeArg(args)..., FormatArg{}};
    VFormatTo(out, fmt.get(), std::span(list, sizeof...(Args)));
}

} // namespace mvr::text

#include "platform/text/format_check.h"
