#pragma once
// The field converters that layouts bind into their records. Each is a pair of plain
// functions (see field_layout.h); a direction no layout calls is left empty.
#include "components/codec-exchange/field_layout.h"

#include <span>
#include <string>

namespace mvr::xc {

namespace conv {

// The tail that carries SpecialInstructions after the fixed part.
inline constexpr int kSpecialInstructionsWidth = 120;

// Plain copy of the field's characters (as many as the text still has).
HRESULT Copy(ParseCall& call);
// The value left-justified in the field's width.
HRESULT WriteLeft(FormatCall& call);

// Message codes and simple fields.
HRESULT ParseMessageTypeTB(ParseCall& call);
HRESULT ParseMVRMsgType(ParseCall& call);
// The field's characters, or no value when the field starts blank.
HRESULT ParseUnlessBlank(ParseCall& call);
HRESULT FormatCSDAccountId(FormatCall& call);
HRESULT FormatMaxShow(FormatCall& call);
HRESULT FormatQuoteEntries(FormatCall& call);
HRESULT FormatZeroPadded(FormatCall& call);
HRESULT FormatStopSecurityID(FormatCall& call);
HRESULT ParseReservedTD(ParseCall& call);
HRESULT FormatEditType(FormatCall& call);
HRESULT FormatDuplFlag(FormatCall& call);
HRESULT FormatSDivFlag(FormatCall& call);
HRESULT ParseContraMemberId(ParseCall& call);
HRESULT ParseMarketBoardIds(ParseCall& call);

// Numbers, dates and times.
HRESULT ParsePrice(ParseCall& call);
HRESULT FormatPrice(FormatCall& call);
HRESULT ParseVolume(ParseCall& call);
HRESULT FormatVolume(FormatCall& call);
HRESULT ParseCreditLimit(ParseCall& call);
HRESULT ParseTimestamp(ParseCall& call);
HRESULT FormatTimestamp(FormatCall& call);
HRESULT FormatExpirationDate(FormatCall& call);
HRESULT ParseSpecialInstructions(ParseCall& call);
HRESULT FormatSpecialInstructions(FormatCall& call);

// Order codes.
HRESULT ParseOrderLifetime(ParseCall& call);
HRESULT FormatOrderLifetime(FormatCall& call);
HRESULT ParsePriceTypeLifetime(ParseCall& call);
HRESULT FormatPriceTypeLifetime(FormatCall& call);
HRESULT ParseOrderStatus(ParseCall& call);
HRESULT ParseOrderNumberDate(ParseCall& call);
HRESULT ParseCancelSource(ParseCall& call);
HRESULT ParseChangedSource(ParseCall& call);

// Trade codes and single-character codes.
HRESULT ParseTradeStatus8(ParseCall& call);
HRESULT ParseTradeStatusAE(ParseCall& call);
HRESULT ParseTradeStatusAR(ParseCall& call);
HRESULT ParseDirectElectronicAccess(ParseCall& call);
HRESULT FormatDirectElectronicAccess(FormatCall& call);
HRESULT ParseTradingCapacity(ParseCall& call);
HRESULT FormatTradingCapacity(FormatCall& call);
HRESULT ParseOrderRelFlag(ParseCall& call);
HRESULT ParseLastLiquidityIndicator(ParseCall& call);
HRESULT ParseQuoteSource(ParseCall& call);
HRESULT ParseSessionStatusCC(ParseCall& call);

// Parties and sides.
HRESULT ParsePartyIDs(ParseCall& call);
HRESULT FormatPartyIDs(FormatCall& call);
HRESULT ParseCancelPartyIDs(ParseCall& call);
HRESULT ParseTradeSides(ParseCall& call);
HRESULT FormatCrossSides(FormatCall& call);
HRESULT FormatQuoteSide(FormatCall& call);
HRESULT ParseSide(ParseCall& call);
HRESULT FormatSide(FormatCall& call);
HRESULT ParseShortSellFlag(ParseCall& call);
HRESULT FormatShortSellFlag(FormatCall& call);

// Message-level groups and texts.
HRESULT ParseSecurityGroups(ParseCall& call);
HRESULT ParseQuoteRequestInstrument(ParseCall& call);
HRESULT ParsePriceAlarm(ParseCall& call);
HRESULT ParseSuspensionText(ParseCall& call);
HRESULT ParseNoticeText(ParseCall& call);
HRESULT ParseCreditLimitText(ParseCall& call);
HRESULT ParseOrderAttributes(ParseCall& call);
HRESULT FormatOrderAttributes(FormatCall& call);
HRESULT ParseWaiverIndicator(ParseCall& call);
HRESULT FormatTPZMessage(FormatCall& call);
HRESULT ParseTPZMessage(ParseCall& call);

// Reject reasons and the original message of a reject.
HRESULT ParseRejectReasonText(ParseCall& call);
HRESULT ParseQuoteRejectReason(ParseCall& call);
HRESULT FormatQuoteRejectReason(FormatCall& call);
HRESULT ParseOriginalMessage(ParseCall& call);

} // namespace conv

// One party of a trade side, as TradeSides_FC hands it on; `qualifier` is the exchange's
// character ('X' for none).
struct SideParty {
    FieldID id;
    std::u16string value;
    char16_t qualifier = u'X';
};

// The NoPartyIDs group of one trade side. A field the side table does not list is left
// out (and not counted).
HRESULT BuildTradeSideParties(std::span<const SideParty> parties, const MessageFields& message);

// The Symbol that starts an instrument in a NoRelatedSym group (FIX reads the group's
// entries by it): the security id when its source is the exchange's symbol ("8"), else
// "[N/A]".
std::u16string_view GroupSymbol(std::u16string_view security_id, std::u16string_view source);

// What DecodeOrderLifetime gives; a blank character means "not given".
struct LifetimeCodes {
    char16_t time_in_force = u' ';
    char16_t ord_type = u' ';
    char16_t stop_type = u' ';
};

// The exchange's lifetime, condition and price type characters as FIX codes.
LifetimeCodes DecodeOrderLifetime(char16_t lifetime, char16_t condition, char16_t price_type,
                                  char16_t stop_type);

// An order status (first character) applied to the message: sets OrdStatus; `own` gets
// the record's own text.
HRESULT ApplyOrderStatus(std::u16string_view status, const MessageFields& message,
                         std::u16string& own);

// A converter whose parse direction keeps the field's characters as they stand: a record
// that carries only this one is cut as a plain field.
constexpr Converter Copying(Converter converter) {
    converter.copies = true;
    return converter;
}
constexpr Converter Copying() {
    return Copying(Converter(conv::Copy, nullptr));
}
constexpr Converter Copying(FormatFn format) {
    return Copying(Converter(conv::Copy, format));
}

// A converter whose common way the compiled walk takes in line.
constexpr Converter InLineAs(InLine way, Converter converter) {
    converter.in_line = way;
    return converter;
}

inline constexpr Converter MessageTypeTB_FC{conv::ParseMessageTypeTB, nullptr};
inline constexpr Converter MessageTypeTC_FC = Copying();
inline constexpr Converter MVRMsgType_FC{conv::ParseMVRMsgType, conv::WriteLeft};
inline constexpr Converter CSDAccountId_FC =
    InLineAs(InLine::UnlessBlank, {conv::ParseUnlessBlank, conv::FormatCSDAccountId});
// A code field of FIX that the exchange leaves blank when it has no value for it: a blank
// is no value (a client refuses a blank where FIX lists the values).
inline constexpr Converter UnlessBlank_FC =
    InLineAs(InLine::UnlessBlank, {conv::ParseUnlessBlank, nullptr});
inline constexpr Converter MaxShow_FC{nullptr, conv::FormatMaxShow};
inline constexpr Converter QuoteEntries_FC{nullptr, conv::FormatQuoteEntries};
inline constexpr Converter ZeroPadded_FC{nullptr, conv::FormatZeroPadded};
inline constexpr Converter StopSecurityID_FC = Copying(conv::FormatStopSecurityID);
inline constexpr Converter ReservedTD_FC{conv::ParseReservedTD, nullptr};
inline constexpr Converter CancelReasonCode_FC = Copying();
inline constexpr Converter PhaseId_FC = Copying();
inline constexpr Converter EditType_FC{nullptr, conv::FormatEditType};
inline constexpr Converter DuplFlag_FC{nullptr, conv::FormatDuplFlag};
inline constexpr Converter SDivFlag_FC{nullptr, conv::FormatSDivFlag};
inline constexpr Converter ContraMemberId_FC{conv::ParseContraMemberId, nullptr};
inline constexpr Converter MarketBoardIds_FC{conv::ParseMarketBoardIds, nullptr};

inline constexpr Converter Price_FC =
    InLineAs(InLine::Price, {conv::ParsePrice, conv::FormatPrice});
inline constexpr Converter Volume_FC =
    InLineAs(InLine::Volume, {conv::ParseVolume, conv::FormatVolume});
inline constexpr Converter CreditLimit_FC{conv::ParseCreditLimit, nullptr};
inline constexpr Converter Timestamp_FC =
    InLineAs(InLine::Timestamp, {conv::ParseTimestamp, conv::FormatTimestamp});
inline constexpr Converter ExpirationDate_FC = Copying(conv::FormatExpirationDate);
inline constexpr Converter SpecialInstructions_FC{conv::ParseSpecialInstructions,
                                                  conv::FormatSpecialInstructions};

inline constexpr Converter OrderLifetime_FC{conv::ParseOrderLifetime, conv::FormatOrderLifetime};
inline constexpr Converter PriceTypeLifetime_FC{conv::ParsePriceTypeLifetime,
                                                conv::FormatPriceTypeLifetime};
inline constexpr Converter OrderStatus_FC{conv::ParseOrderStatus, nullptr};
inline constexpr Converter OrderNumberDate_FC{conv::ParseOrderNumberDate, nullptr};
inline constexpr Converter CancelSource_FC{conv::ParseCancelSource, nullptr};
inline constexpr Converter ChangedSource_FC{conv::ParseChangedSource, nullptr};
inline constexpr Converter TradeStatus8_FC{conv::ParseTradeStatus8, nullptr};
inline constexpr Converter TradeStatusAE_FC{conv::ParseTradeStatusAE, nullptr};
inline constexpr Converter TradeStatusAR_FC{conv::ParseTradeStatusAR, nullptr};
inline constexpr Converter DirectElectronicAccess_FC{conv::ParseDirectElectronicAccess,
                                                     conv::FormatDirectElectronicAccess};
inline constexpr Converter TradingCapacity_FC{conv::ParseTradingCapacity,
                                              conv::FormatTradingCapacity};
inline constexpr Converter OrderRelFlag_FC{conv::ParseOrderRelFlag, nullptr};
inline constexpr Converter LastLiquidityIndicator_FC{conv::ParseLastLiquidityIndicator, nullptr};
inline constexpr Converter QuoteSource_FC{conv::ParseQuoteSource, nullptr};
inline constexpr Converter SessionStatusCC_FC{conv::ParseSessionStatusCC, nullptr};

inline constexpr Converter PartyIDs_FC{conv::ParsePartyIDs, conv::FormatPartyIDs};
inline constexpr Converter CancelPartyIDs_FC{conv::ParseCancelPartyIDs, nullptr};
inline constexpr Converter TradeSides_FC{conv::ParseTradeSides, nullptr};
inline constexpr Converter CrossSides_FC{nullptr, conv::FormatCrossSides};
inline constexpr Converter QuoteSide_FC{nullptr, conv::FormatQuoteSide};
inline constexpr Converter Side_FC{conv::ParseSide, conv::FormatSide};
inline constexpr Converter ShortSellFlag_FC{conv::ParseShortSellFlag, conv::FormatShortSellFlag};

inline constexpr Converter SecurityGroups_FC{conv::ParseSecurityGroups, nullptr};
inline constexpr Converter QuoteRequestInstrument_FC{conv::ParseQuoteRequestInstrument, nullptr};
inline constexpr Converter PriceAlarm_FC{conv::ParsePriceAlarm, nullptr};
inline constexpr Converter SuspensionText_FC{conv::ParseSuspensionText, nullptr};
inline constexpr Converter NoticeText_FC{conv::ParseNoticeText, nullptr};
inline constexpr Converter CreditLimitText_FC{conv::ParseCreditLimitText, nullptr};
inline constexpr Converter OrderAttributes_FC{conv::ParseOrderAttributes,
                                              conv::FormatOrderAttributes};
inline constexpr Converter WaiverIndicator_FC{conv::ParseWaiverIndicator, nullptr};
inline constexpr Converter TPZMessage_FC{conv::ParseTPZMessage, conv::FormatTPZMessage};
inline constexpr Converter RejectReasonText{conv::ParseRejectReasonText, nullptr};
inline constexpr Converter QuoteRejectReason_FC{conv::ParseQuoteRejectReason,
                                                conv::FormatQuoteRejectReason};
inline constexpr Converter OriginalMessage_FC{conv::ParseOriginalMessage, conv::WriteLeft};

} // namespace mvr::xc
