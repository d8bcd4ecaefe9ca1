#pragma once
// The application kinds 12 to 32 of MessageType, the display names of every kind, and
// the two mappings between kinds and FIX MsgTypes (tag 35). Header-only and pure, so
// the codecs, the traders and the log tool share one table.
#include "interfaces/message_enums.h"

#include <array>
#include <string_view>

namespace mvr::kinds {

inline constexpr MessageType ORDER_SINGLE{12};
inline constexpr MessageType ORDER_CANCEL_REQUEST{13};
inline constexpr MessageType ORDER_CANCEL_REPLACE_REQUEST{14};
inline constexpr MessageType ORDER_STATUS_REQUEST{15};
inline constexpr MessageType TPZ_ENTRY{16};
inline constexpr MessageType BUSINESS_MESSAGE_REJECT{17};
inline constexpr MessageType EXECUTION_REPORT{18};
inline constexpr MessageType EXECUTION_REPORT_CANCEL_REJECT{19};
inline constexpr MessageType TRADE_CAPTURE_REPORT{20};
inline constexpr MessageType TRADE_CAPTURE_REPORT_ACK{21};
inline constexpr MessageType SECURITY_STATUS{22};
inline constexpr MessageType TRADING_SESSION_STATUS{23};
inline constexpr MessageType QUOTE{24};
inline constexpr MessageType QUOTE_CANCEL{25};
inline constexpr MessageType QUOTE_STATUS_REPORT{26};
inline constexpr MessageType QUOTE_REQUEST{27};
inline constexpr MessageType QUOTE_REQUEST_REJECT{28};
inline constexpr MessageType NEWS{29};
inline constexpr MessageType TPZ_CONFIRM{30};
inline constexpr MessageType TPZ_TRADE{31};
inline constexpr MessageType TPZ_BROADCAST{32};

inline constexpr MessageType kLastKind = TPZ_BROADCAST;

struct KindInfo {
    std::string_view display_name;
    // What Format writes as MsgType for a message without field 35; empty: nothing.
    std::u16string_view written_msg_type;
};

// Indexed by kind, 0 to 32.
inline constexpr std::array<KindInfo, kLastKind + 1> kKindTable{{
    {"UNKNOWN_MSG", u"?"},
    {"INIT_MSG", u""},
    {"TERM_MSG", u""},
    {"LOGON", u"A"},
    {"LOGOUT", u"5"},
    {"HEARTBEAT", u"0"},
    {"TEST_REQUEST", u"1"},
    {"SEQUENCE_RESET", u"4"},
    {"RESEND_REQUEST", u"2"},
    {"REJECT", u"3"},
    {"ZARIX", u""},
    {"APPLICATION", u"?"},
    {"ORDER_SINGLE", u"D"},
    {"ORDER_CANCEL_REQUEST", u"F"},
    {"ORDER_CANCEL_REPLACE_REQUEST", u"G"},
    {"ORDER_STATUS_REQUEST", u"H"},
    {"TPZ_ENTRY", u""},
    {"BUSINESS_MESSAGE_REJECT", u"j"},
    {"EXECUTION_REPORT", u"8"},
    {"EXECUTION_REPORT_CANCEL_REJECT", u"9"},
    {"TRADE_CAPTURE_REPORT", u""},
    {"TRADE_CAPTURE_REPORT_ACK", u""},
    {"SECURITY_STATUS", u"f"},
    {"TRADING_SESSION_STATUS", u"h"},
    {"QUOTE", u""},
    {"QUOTE_CANCEL", u""},
    {"QUOTE_STATUS_REPORT", u""},
    {"QUOTE_REQUEST", u""},
    {"QUOTE_REQUEST_REJECT", u""},
    {"NEWS", u""},
    {"TPZ_CONFIRM", u""},
    {"TPZ_TRADE", u""},
    {"TPZ_BROADCAST", u""},
}};

constexpr bool IsKnownKind(MessageType kind) {
    return kind >= UNKNOWN_MESSAGE_TYPE && kind <= kLastKind;
}

// "UNKNOWN_MSG" for any value outside 0 to 32.
constexpr std::string_view DisplayName(MessageType kind) {
    return IsKnownKind(kind) ? kKindTable[kind].display_name : kKindTable[0].display_name;
}

// The MsgType written for a kind when a message lacks field 35; empty when the kind
// has none (1, 2, 10, 16, 20, 21, 24 to 32 and values outside the table).
constexpr std::u16string_view MsgTypeOfKind(MessageType kind) {
    return IsKnownKind(kind) ? kKindTable[kind].written_msg_type : std::u16string_view();
}

namespace detail {

struct FirstCharKind {
    char16_t first;
    MessageType kind;
};

// MsgTypes decided by their first character alone.
inline constexpr std::array<FirstCharKind, 43> kByFirstChar{{
    {u'0', HEARTBEAT_MESSAGE_TYPE},
    {u'1', TEST_REQUEST_MESSAGE_TYPE},
    {u'2', RESEND_REQUEST_MESSAGE_TYPE},
    {u'3', REJECT_MESSAGE_TYPE},
    {u'4', SEQUENCE_RESET_MESSAGE_TYPE},
    {u'5', LOGOUT_MESSAGE_TYPE},
    {u'8', EXECUTION_REPORT},
    {u'9', EXECUTION_REPORT_CANCEL_REJECT},
    {u'B', NEWS},
    {u'F', ORDER_CANCEL_REQUEST},
    {u'G', ORDER_CANCEL_REPLACE_REQUEST},
    {u'H', ORDER_STATUS_REQUEST},
    {u'R', QUOTE_REQUEST},
    {u'S', QUOTE},
    {u'Z', QUOTE_CANCEL},
    {u'f', SECURITY_STATUS},
    {u'h', TRADING_SESSION_STATUS},
    {u'j', BUSINESS_MESSAGE_REJECT},
    // The other FIX 4.4 application messages pass on without a kind of their own.
    {u'6', APPLICATION_MESSAGE_TYPE},
    {u'7', APPLICATION_MESSAGE_TYPE},
    {u'C', APPLICATION_MESSAGE_TYPE},
    {u'E', APPLICATION_MESSAGE_TYPE},
    {u'J', APPLICATION_MESSAGE_TYPE},
    {u'K', APPLICATION_MESSAGE_TYPE},
    {u'L', APPLICATION_MESSAGE_TYPE},
    {u'M', APPLICATION_MESSAGE_TYPE},
    {u'N', APPLICATION_MESSAGE_TYPE},
    {u'P', APPLICATION_MESSAGE_TYPE},
    {u'Q', APPLICATION_MESSAGE_TYPE},
    {u'T', APPLICATION_MESSAGE_TYPE},
    {u'V', APPLICATION_MESSAGE_TYPE},
    {u'W', APPLICATION_MESSAGE_TYPE},
    {u'X', APPLICATION_MESSAGE_TYPE},
    {u'a', APPLICATION_MESSAGE_TYPE},
    {u'b', APPLICATION_MESSAGE_TYPE},
    {u'c', APPLICATION_MESSAGE_TYPE},
    {u'd', APPLICATION_MESSAGE_TYPE},
    {u'e', APPLICATION_MESSAGE_TYPE},
    {u'g', APPLICATION_MESSAGE_TYPE},
    {u'i', APPLICATION_MESSAGE_TYPE},
    {u'k', APPLICATION_MESSAGE_TYPE},
    {u'l', APPLICATION_MESSAGE_TYPE},
    {u'm', APPLICATION_MESSAGE_TYPE},
}};

struct SecondCharKind {
    char16_t second; // u'\0': a one-character MsgType
    MessageType kind;
};

inline constexpr std::array<SecondCharKind, 5> kAfterA{{
    {u'\0', LOGON_MESSAGE_TYPE},
    {u'E', TRADE_CAPTURE_REPORT},
    {u'G', QUOTE_REQUEST_REJECT},
    {u'I', QUOTE_STATUS_REPORT},
    {u'R', TRADE_CAPTURE_REPORT_ACK},
}};

inline constexpr std::array<SecondCharKind, 5> kAfterD{{
    {u'\0', ORDER_SINGLE},
    {u'B', TPZ_BROADCAST},
    {u'C', TPZ_CONFIRM},
    {u'E', TPZ_ENTRY},
    {u'T', TPZ_TRADE},
}};

template <std::size_t N>
constexpr MessageType BySecond(const std::array<SecondCharKind, N>& table, char16_t second) {
    for (const auto& entry : table)
        if (entry.second == second)
            return entry.kind;
    return UNKNOWN_MESSAGE_TYPE;
}

} // namespace detail

// The kind of a MsgType of one or two characters, given its first and second character
// (the second is NUL for a one-character MsgType; both NUL for an empty one).
constexpr MessageType ClassifyMsgType(char16_t first, char16_t second) {
    if (first == u'A')
        return detail::BySecond(detail::kAfterA, second);
    if (first == u'D')
        return detail::BySecond(detail::kAfterD, second);
    for (const auto& entry : detail::kByFirstChar)
        if (entry.first == first)
            return entry.kind;
    return UNKNOWN_MESSAGE_TYPE;
}

// The same for a MsgType text; anything longer than two characters is unknown here.
constexpr MessageType ClassifyMsgType(std::u16string_view msg_type) {
    if (msg_type.size() > 2)
        return UNKNOWN_MESSAGE_TYPE;
    const char16_t first = msg_type.empty() ? u'\0' : msg_type[0];
    const char16_t second = msg_type.size() < 2 ? u'\0' : msg_type[1];
    return ClassifyMsgType(first, second);
}

} // namespace mvr::kinds
