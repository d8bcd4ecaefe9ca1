/*
 * Maps the exchange's numeric reject reason codes to the text clients see and to the CxlRejReason
 * that a cancel reject carries. The texts sit in a fixed table indexed by code minus one, with
 * empty entries for codes the exchange does not use. RejectReasonTextOf returns the same fallback
 * text for an out-of-range code and for an empty entry, and HasRejectReasonText is built on that
 * result. CancelRejectReasonOf does not use the table and picks one of three values by the code
 * alone.
 */
#include "components/codec-exchange/reject_reasons.h"

#include <array>

namespace mvr::xc {

namespace {

// By code, from 1; an empty slot is a code the exchange does not use. The texts are the
// exchange's own, spelling included, as clients match on them.
// clang-format off
constexpr std::array<std::u16string_view, kRejectReasonCount> kReasons{
    u"Incorrect Message Type", // 1
    u"Incorrect Member ID", // 2
    u"Member not active", // 3
    u"Member suspended", // 4
    u"Incorrect Trader ID", // 5
    u"Trader not active", // 6
    u"Trader suspended", // 7
    u"Trader does not belong to this member", // 8
    u"Trader unauthorized for this action", // 9
    u"Incorrect Market ID", // 10
    u"Market not active", // 11
    u"Incorrect Board ID", // 12
    u"Incorrect Security", // 13
    u"Security not active", // 14
    u"Security suspended", // 15
    u"Security halted", // 16
    u"Security paused", // 17
    u"Security in Blackout period", // 18
    u"Security does not participate in this phase", // 19
    u"The trade in the security not started yet", // 20
    u"The trade in the security ended", // 21
    u"Can not do this action", // 22
    u"Incorrect Price Type", // 23
    u"Price Type not consists with the phase", // 24
    u"Price below Floor", // 25
    u"Price above Ceiling", // 26
    u"Incorrect Tick size (spread)", // 27
    u"Price not allowed for the Price Type", // 28
    u"Order Volume too small (Lot size)", // 29
    u"Order Volume too big (Reject threshold)", // 30
    u"Order new volume less then the matched volume", // 31
    u"Action not allowed by this type of user", // 32
    u"Incorrect Side", // 33
    u"Incorrect P/C flag", // 34
    u"Incorrect Order Number", // 35
    u"Order already matched", // 36
    u"Order already canceled", // 37
    u"Order suspended", // 38
    u"Order not suspended", // 39
    u"Order not approved", // 40
    u"Order already approved", // 41
    u"Order status is open", // 42
    u"Order status is not open", // 43
    u"Incorrect Condition", // 44
    u"Incorrect Lifetime", // 45
    u"Incorrect Trade Number", // 46
    u"Trade already canceled", // 47
    u"Trade not canceled", // 48
    u"Incorrect Volume", // 49
    u"Incorrect Price", // 50
    u"Incorrect Published Volume", // 51
    u"Disable Condition order", // 52
    u"Disable Life order", // 53
    u"Disable Price Type order", // 54
    u"Order already disapproved", // 55
    u"Incorrect Phase ID", // 56
    u"Incorrect Member Order Number", // 57
    u"Msg contains non-Ascii character[s]", // 58
    u"Trader did not login", // 59
    u"Login attempt from a used IP address", // 60
    u"Login attempt from an invalid IP address", // 61
    u"Invalid Link Number", // 62
    u"Invalid Index", // 63
    u"Invalid Index Sequence Number", // 64
    u"Gap between Order price and Last Sale too big", // 65
    u"Login attempt using your account", // 66
    u"Market is invalid for this user", // 67
    u"Odd lot orders do not trade in this phase", // 68
    u"Invalid trade status", // 69
    u"User has access to none of the markets", // 70
    u"Incorrect Customer Id", // 71
    u"Market is invalid for this member firm", // 72
    u"Incorrect stop order values", // 73
    u"Incorrect StopIndex order values", // 74
    u"Incorrect MF/MOF volume", // 75
    u"No order field was changed", // 76
    u"The board is currently disabled", // 77
    u"Invalid supervisor for trader", // 78
    u"The board does not trade at this time", // 79
    u"No supervisor exists to approve the order", // 80
    u"Firm credit limit reject", // 81
    u"Invalid order type", // 82
    u"Order value outside allowed limits", // 83
    u"Incorrect floor/ceiling adjustment percentage", // 84
    u"Order belongs to a rpt-only trade", // 85
    u"Order status is expired", // 86
    u"The system is currently not active", // 87
    u"Order status is neither open nor not-released", // 88
    u"Incorrect clearing member", // 89
    u"Incorrect trade value", // 90
    u"Short transaction not allowed for security", // 91
    u"Short sell below or equal to last price", // 92
    u"Group of Investors is not Active", // 93
    u"Group of Investors does not exist", // 94
    u"Order exists for Group of Investors", // 95
    u"Incorrect PreAgreed Trade Type", // 96
    u"Group of Inevstors flag is not Pending", // 97
    {}, // 98
    {}, // 99
    {}, // 100
    {}, // 101
    {}, // 102
    {}, // 103
    {}, // 104
    {}, // 105
    {}, // 106
    {}, // 107
    u"Incorrect Trader Action for Group of Investors", // 108
    u"Incorrect Customer ID in Group of Investors (Duplicate)", // 109
    u"Incorrect Customer percentage in Group of Investors", // 110
    u"Incorrect Total percentage in Group of Investors", // 111
    u"Incorrect Total Customer number in Group of Investors", // 112
    u"Anauthorized Trader for Group of Investors", // 113
    u"Maximum Group of Investors for Member exceeded", // 114
    u"Group of Invetors Rejected", // 115
    u"Incorrect Group of Investors ID", // 116
    u"Group of Investors Exists", // 117
    u"Technical problem", // 118
    {}, // 119
    {}, // 120
    {}, // 121
    u"Incorrect Group of Investor status", // 122
    {}, // 123
    u"Incorrect Venue ID\t", // 124
    u"Incorrect Clearing Space ID", // 125
    u"Incorrect Clearing Sub-account ID", // 126
    u"Incorrect Clearing Account ID", // 127
    u"Incorrect action for Market Maker", // 128
    u"Incorrect Quote Request", // 129
    u"Quotation Responsibility Active", // 130
    u"Incorrect value for Security ID Source", // 131
    u"Incorrect value for GOI flag", // 132
    u"Incorrect value for Settlement Type flag", // 133
    u"Incorrect value for Position Effect flag", // 134
    u"Incorrect value for Short Sell flag", // 135
    u"Reject sponsored trading", // 136
    u"Quotation responsibility upon request does not exist", // 137
    u"Quotation responsibilities suspended", // 138
    u"Valid quote already exists", // 139
    u"Incorrect quote request (other reason)", // 140
    u"Can not do this action. Order is Bait", // 141
    u"At least one series in combo system is inactive", // 142
    u"Can not do this action.Covered Sale Order", // 143
    u"Invalid lifetime for Covered Sale Order", // 144
    u"Invalid condition for Covered Sale Order", // 145
    u"Incorrect value for ListID field", // 146
    u"Incorrect value for Direct Electronic Access field", // 147
    u"Incorrect value for Client Id Qualifier", // 148
    u"Incorrect value for Investment Decision Id Qualifier", // 149
    u"Incorrect value for Execution Within Firm Id Qualifier", // 150
    u"Incorrect value for Trading Capacity field", // 151
    u"Incorrect value for Liquidity Provision field", // 152
    u"Incorrect value for Client Id", // 153
    u"Incorrect value for Investment Decision Id field", // 154
    u"Incorrect value for Execution Within Firm Id field", // 155
    u"Incorrect value for Non Executing Broker Id field", // 156
    u"Incorrect value for Special Divident flag", // 157
    u"Incorrect value for Duplicative Trade Report flag", // 158
};
// clang-format on

constexpr std::u16string_view kUnidentified = u"Unidentified Error";

} // namespace

// The fallback is returned for code 0, for negative codes, for codes above 158 and for unused
// slots, so every code yields a non-empty text.
std::u16string_view RejectReasonTextOf(std::int64_t code) {
    // Checking the range first keeps the index below in bounds: codes run from 1 to 158, and the
    // table's 158 entries run from index 0 to 157.
    if (code < 1 || code > kRejectReasonCount)
        return kUnidentified;
    // Code 1 reads index 0 and code 158 reads index 157; the cast comes after the subtraction,
    // when the value is known to be 0 or more.
    const std::u16string_view text = kReasons[static_cast<std::size_t>(code - 1)];
    // An empty slot, such as code 98 or 123, gets the same text as an out-of-range code.
    return text.empty() ? kUnidentified : text;
}

// Compares against the fallback text rather than looking at the table. No table entry reads
// Unidentified Error, so this is true exactly when the slot is filled: true for 124, false for 99
// or 200.
bool HasRejectReasonText(std::int64_t code) {
    return RejectReasonTextOf(code) != kUnidentified;
}

// Code 35 is the table's Incorrect Order Number and 37 its Order already canceled; every other
// code, in the table or not, gives the generic value.
std::u16string_view CancelRejectReasonOf(std::int64_t code) {
    if (code == 35)
        return u"1"; // unknown order
    if (code == 37)
        return u"0"; // too late to cancel
    return u"99";
}

} // namespace mvr::xc
