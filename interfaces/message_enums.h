#pragma once
// The enumerations that travel with every message object: its type, its side and
// the type of its fields. All are 32-bit signed values at the interfaces.
#include "platform/base/types.h"

// Values 12 and up are application kinds that the codecs declare in their own
// headers; MessageType stays open so that those values are valid MessageTypes.
enum MessageType : LONG {
    UNKNOWN_MESSAGE_TYPE = 0,
    INIT_MESSAGE_TYPE = 1,
    TERM_MESSAGE_TYPE = 2,
    LOGON_MESSAGE_TYPE = 3,
    LOGOUT_MESSAGE_TYPE = 4,
    HEARTBEAT_MESSAGE_TYPE = 5,
    TEST_REQUEST_MESSAGE_TYPE = 6,
    SEQUENCE_RESET_MESSAGE_TYPE = 7,
    RESEND_REQUEST_MESSAGE_TYPE = 8,
    REJECT_MESSAGE_TYPE = 9,
    ZARIX_MESSAGE_TYPE = 10, // an exchange message passed on unchanged
    APPLICATION_MESSAGE_TYPE = 11,
};

// Application messages are APPLICATION_MESSAGE_TYPE and every kind above it.
constexpr bool IsApplicationMessageType(MessageType type) {
    return type >= APPLICATION_MESSAGE_TYPE;
}

enum MessageSide : LONG {
    CLIENT_SIDE = 0,
    SERVER_SIDE = 1,
    NEUTRAL_SIDE = 2,
};

// The message object stores only STRING_FIELD_TYPE fields; the other values exist
// because the interfaces carry them.
enum FieldType : LONG {
    INT_FIELD_TYPE = 0,
    FLOAT_FIELD_TYPE = 1,
    QTY_FIELD_TYPE = 2,
    PRICE_FIELD_TYPE = 3,
    PRICE_OFFSET_FIELD_TYPE = 4,
    AMT_FIELD_TYPE = 5,
    CHAR_FIELD_TYPE = 6,
    BOOLEAN_FIELD_TYPE = 7,
    STRING_FIELD_TYPE = 8,
    MVSTRING_FIELD_TYPE = 9,
    CURRENCY_FIELD_TYPE = 10,
    EXCHANGE_FIELD_TYPE = 11,
    UTC_TIME_STAMP_FIELD_TYPE = 12,
    UTC_TIME_ONLY_FIELD_TYPE = 13,
    LOCAL_MKT_DATE_FIELD_TYPE = 14,
    UTC_DATE_FIELD_TYPE = 15,
    MONTH_YEAR_FIELD_TYPE = 16,
    DAY_OF_MONTH_FIELD_TYPE = 17,
    LOB_FIELD_TYPE = 18,
    HANDLE_FIELD_TYPE = 19,
};
