// The kind numbering: MsgType to kind, kind to MsgType, and display names.
#include "interfaces/message_kinds.h"

#include <gtest/gtest.h>

namespace mvr::kinds {
namespace {

struct Classified {
    std::u16string_view msg_type;
    MessageType kind;
};

constexpr Classified kClassified[] = {
    {u"0", HEARTBEAT_MESSAGE_TYPE},
    {u"1", TEST_REQUEST_MESSAGE_TYPE},
    {u"2", RESEND_REQUEST_MESSAGE_TYPE},
    {u"3", REJECT_MESSAGE_TYPE},
    {u"4", SEQUENCE_RESET_MESSAGE_TYPE},
    {u"5", LOGOUT_MESSAGE_TYPE},
    {u"A", LOGON_MESSAGE_TYPE},
    {u"AE", TRADE_CAPTURE_REPORT},
    {u"AG", QUOTE_REQUEST_REJECT},
    {u"AI", QUOTE_STATUS_REPORT},
    {u"AR", TRADE_CAPTURE_REPORT_ACK},
    {u"AZ", UNKNOWN_MESSAGE_TYPE},
    {u"D", ORDER_SINGLE},
    {u"DB", TPZ_BROADCAST},
    {u"DC", TPZ_CONFIRM},
    {u"DE", TPZ_ENTRY},
    {u"DT", TPZ_TRADE},
    {u"DX", UNKNOWN_MESSAGE_TYPE},
    {u"8", EXECUTION_REPORT},
    {u"89", EXECUTION_REPORT},
    {u"9", EXECUTION_REPORT_CANCEL_REJECT},
    {u"B", NEWS},
    {u"BA", NEWS},
    {u"F", ORDER_CANCEL_REQUEST},
    {u"G", ORDER_CANCEL_REPLACE_REQUEST},
    {u"H", ORDER_STATUS_REQUEST},
    {u"R", QUOTE_REQUEST},
    {u"S", QUOTE},
    {u"Z", QUOTE_CANCEL},
    {u"f", SECURITY_STATUS},
    {u"h", TRADING_SESSION_STATUS},
    {u"j", BUSINESS_MESSAGE_REJECT},
    {u"C", APPLICATION_MESSAGE_TYPE},
    {u"CA", APPLICATION_MESSAGE_TYPE},
    {u"6", APPLICATION_MESSAGE_TYPE},
    {u"m", APPLICATION_MESSAGE_TYPE},
    {u"X", APPLICATION_MESSAGE_TYPE},
    {u"U", UNKNOWN_MESSAGE_TYPE},
    {u"", UNKNOWN_MESSAGE_TYPE},
    {u"?", UNKNOWN_MESSAGE_TYPE},
    {u"n", UNKNOWN_MESSAGE_TYPE},
    {u"DDD", UNKNOWN_MESSAGE_TYPE},
};

TEST(MessageKinds, ClassifiesMsgTypes) {
    for (const auto& c : kClassified)
        EXPECT_EQ(ClassifyMsgType(c.msg_type), c.kind)
            << std::string(c.msg_type.begin(), c.msg_type.end());
}

TEST(MessageKinds, FirstAndSecondCharacterForm) {
    static_assert(ClassifyMsgType(u'A', u'\0') == LOGON_MESSAGE_TYPE);
    static_assert(ClassifyMsgType(u'D', u'E') == TPZ_ENTRY);
    static_assert(ClassifyMsgType(u'\0', u'\0') == UNKNOWN_MESSAGE_TYPE);
    EXPECT_EQ(ClassifyMsgType(u'8', u'X'), EXECUTION_REPORT);
}

TEST(MessageKinds, WrittenMsgTypes) {
    constexpr std::pair<MessageType, std::u16string_view> kWritten[] = {
        {UNKNOWN_MESSAGE_TYPE, u"?"}, {APPLICATION_MESSAGE_TYPE, u"?"},
        {LOGON_MESSAGE_TYPE, u"A"},   {LOGOUT_MESSAGE_TYPE, u"5"},
        {ORDER_SINGLE, u"D"},         {EXECUTION_REPORT, u"8"},
        {SECURITY_STATUS, u"f"},      {TRADING_SESSION_STATUS, u"h"},
    };
    for (const auto& [kind, text] : kWritten)
        EXPECT_EQ(MsgTypeOfKind(kind), text) << kind;
    for (const int none : {1, 2, 10, 16, 20, 21, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, -1})
        EXPECT_TRUE(MsgTypeOfKind(MessageType{none}).empty()) << none;
}

TEST(MessageKinds, WrittenMsgTypeReadsBackAsItsKind) {
    for (const int kind : {3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 17, 18, 19, 22, 23})
        EXPECT_EQ(ClassifyMsgType(MsgTypeOfKind(MessageType{kind})), MessageType{kind}) << kind;
}

TEST(MessageKinds, DisplayNames) {
    EXPECT_EQ(DisplayName(UNKNOWN_MESSAGE_TYPE), "UNKNOWN_MSG");
    EXPECT_EQ(DisplayName(INIT_MESSAGE_TYPE), "INIT_MSG");
    EXPECT_EQ(DisplayName(ZARIX_MESSAGE_TYPE), "ZARIX");
    EXPECT_EQ(DisplayName(ORDER_CANCEL_REPLACE_REQUEST), "ORDER_CANCEL_REPLACE_REQUEST");
    EXPECT_EQ(DisplayName(TPZ_BROADCAST), "TPZ_BROADCAST");
    EXPECT_EQ(DisplayName(MessageType{33}), "UNKNOWN_MSG");
    EXPECT_EQ(DisplayName(MessageType{-1}), "UNKNOWN_MSG");
}

} // namespace
} // namespace mvr::kinds
