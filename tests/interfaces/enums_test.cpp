// The enumerations travel as plain 32-bit numbers between components, into the
// registry's settings and onto the wire: a value that moves breaks every stored setting
// and every peer.
#include "interfaces/message_enums.h"
#include "interfaces/severity.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

static_assert(std::is_same_v<std::underlying_type_t<Severity>, LONG>);
static_assert(std::is_same_v<std::underlying_type_t<MessageType>, LONG>);
static_assert(std::is_same_v<std::underlying_type_t<MessageSide>, LONG>);
static_assert(std::is_same_v<std::underlying_type_t<FieldType>, LONG>);

// Each list holds the enumerators in value order, so the value each must keep is its
// index.
constexpr Severity kSeverities[] = {TRACE_SEVERITY, WARNING_SEVERITY, ERROR_SEVERITY,
                                    UNRECOVERABLE_ERROR_SEVERITY};

constexpr MessageType kMessageTypes[] = {
    UNKNOWN_MESSAGE_TYPE,      INIT_MESSAGE_TYPE,           TERM_MESSAGE_TYPE,
    LOGON_MESSAGE_TYPE,        LOGOUT_MESSAGE_TYPE,         HEARTBEAT_MESSAGE_TYPE,
    TEST_REQUEST_MESSAGE_TYPE, SEQUENCE_RESET_MESSAGE_TYPE, RESEND_REQUEST_MESSAGE_TYPE,
    REJECT_MESSAGE_TYPE,       ZARIX_MESSAGE_TYPE,          APPLICATION_MESSAGE_TYPE,
};

constexpr MessageSide kSides[] = {CLIENT_SIDE, SERVER_SIDE, NEUTRAL_SIDE};

constexpr FieldType kFieldTypes[] = {
    INT_FIELD_TYPE,
    FLOAT_FIELD_TYPE,
    QTY_FIELD_TYPE,
    PRICE_FIELD_TYPE,
    PRICE_OFFSET_FIELD_TYPE,
    AMT_FIELD_TYPE,
    CHAR_FIELD_TYPE,
    BOOLEAN_FIELD_TYPE,
    STRING_FIELD_TYPE,
    MVSTRING_FIELD_TYPE,
    CURRENCY_FIELD_TYPE,
    EXCHANGE_FIELD_TYPE,
    UTC_TIME_STAMP_FIELD_TYPE,
    UTC_TIME_ONLY_FIELD_TYPE,
    LOCAL_MKT_DATE_FIELD_TYPE,
    UTC_DATE_FIELD_TYPE,
    MONTH_YEAR_FIELD_TYPE,
    DAY_OF_MONTH_FIELD_TYPE,
    LOB_FIELD_TYPE,
    HANDLE_FIELD_TYPE,
};

template <class E, std::size_t N> void ExpectValuesAreIndexes(const E (&values)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        EXPECT_EQ(static_cast<LONG>(values[i]), static_cast<LONG>(i)) << "enumerator #" << i;
}

TEST(InterfaceEnums, ValuesNeverMove) {
    {
        SCOPED_TRACE("Severity");
        ExpectValuesAreIndexes(kSeverities);
    }
    {
        SCOPED_TRACE("MessageType");
        ExpectValuesAreIndexes(kMessageTypes);
    }
    {
        SCOPED_TRACE("MessageSide");
        ExpectValuesAreIndexes(kSides);
    }
    {
        SCOPED_TRACE("FieldType");
        ExpectValuesAreIndexes(kFieldTypes);
    }
    // The two the message object and its callers single out.
    EXPECT_EQ(STRING_FIELD_TYPE, 8);
    EXPECT_EQ(HANDLE_FIELD_TYPE, 19);
}

TEST(InterfaceEnums, ApplicationMessagesStartAtElevenAndStayOpen) {
    EXPECT_FALSE(IsApplicationMessageType(UNKNOWN_MESSAGE_TYPE));
    EXPECT_FALSE(IsApplicationMessageType(ZARIX_MESSAGE_TYPE));
    EXPECT_TRUE(IsApplicationMessageType(APPLICATION_MESSAGE_TYPE));
    // The codecs' own kinds (12 and up) are MessageTypes too.
    EXPECT_TRUE(IsApplicationMessageType(static_cast<MessageType>(12)));
    EXPECT_TRUE(IsApplicationMessageType(static_cast<MessageType>(32)));
}

} // namespace
