#pragma once
// How the gateway sorts exchange message kinds: what members send (requests), what the
// exchange sends to members (replies), what goes to every broker (broadcasts), user
// records and the session control messages the gateway stores. And where a reply carries
// the mark that says it completes the order it answers.
#include "interfaces/exchange_kind.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mvr4::server {

constexpr bool IsRequestKind(std::int32_t kind) {
    switch (kind) {
    case EXCHANGE_KIND_MB:
    case EXCHANGE_KIND_MC:
    case EXCHANGE_KIND_MD:
    case EXCHANGE_KIND_MI:
    case EXCHANGE_KIND_MF:
    case EXCHANGE_KIND_MX:
    case EXCHANGE_KIND_MS:
    case EXCHANGE_KIND_MA:
    case EXCHANGE_KIND_ME:
    case EXCHANGE_KIND_MJ:
        return true;
    default:
        return false;
    }
}

constexpr bool IsReplyKind(std::int32_t kind) {
    return (kind >= EXCHANGE_KIND_TB && kind <= EXCHANGE_KIND_TR) ||
           (kind >= EXCHANGE_KIND_TL && kind <= EXCHANGE_KIND_CH) ||
           (kind >= EXCHANGE_KIND_TS && kind <= EXCHANGE_KIND_CS) || kind == EXCHANGE_KIND_TA ||
           (kind >= EXCHANGE_KIND_TJ && kind <= EXCHANGE_KIND_TO);
}

constexpr bool IsBroadcastKind(std::int32_t kind) {
    return (kind >= EXCHANGE_KIND_CA && kind <= EXCHANGE_KIND_CH) || kind == EXCHANGE_KIND_CS;
}

constexpr bool IsUserKind(std::int32_t kind) {
    return kind == EXCHANGE_KIND_UR || kind == EXCHANGE_KIND_UU;
}

constexpr bool IsStoredControlKind(std::int32_t kind) {
    return kind == EXCHANGE_KIND_RI || kind == EXCHANGE_KIND_RO;
}

namespace detail {

// Index of the origin mark in a reply of the given kind; 0 when the kind has none.
constexpr std::size_t OriginMarkIndex(std::int32_t kind) {
    switch (kind) {
    case EXCHANGE_KIND_TB:
        return 222;
    case EXCHANGE_KIND_TC:
        return 137;
    case EXCHANGE_KIND_TD:
        return 215;
    case EXCHANGE_KIND_TX:
        return 28;
    case EXCHANGE_KIND_TA:
        return 154;
    default:
        return 0;
    }
}

template <class Char> constexpr Char OriginMarkOf(std::basic_string_view<Char> text) {
    const auto kind = MessageKindOfText(text);
    if (kind == EXCHANGE_KIND_TR) {
        return Char('C'); // a reject always completes the order it answers
    }
    const std::size_t index = OriginMarkIndex(kind);
    return index != 0 && index < text.size() ? text[index] : Char(' ');
}

} // namespace detail

// The character where a reply of the text's kind carries its origin mark ('C' when the
// reply completes an order); ' ' for every other kind and for a text too short.
constexpr char16_t OriginMark(std::u16string_view text) {
    return detail::OriginMarkOf(text);
}
constexpr char16_t OriginMark(const char16_t* text) {
    return text ? OriginMark(std::u16string_view(text)) : u' ';
}
constexpr char OriginMark(std::string_view text) {
    return detail::OriginMarkOf(text);
}

} // namespace mvr4::server
