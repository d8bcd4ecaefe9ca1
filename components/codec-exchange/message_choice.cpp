/*
 * Decides how an exchange text is parsed, and which outbound kind and layout a FIX message takes.
 * ChooseParse reads the kind from the text, then either returns that kind's row of kFixedChoices,
 * found through the kFixedByKind index, or hands the text to ChooseByContent. ChooseByContent
 * reads a few characters at set offsets to tell apart the messages sharing a kind. Rows marked
 * exported pass through ExportedChoice, where the ExportFilter may turn the choice back into the
 * exchange's own message. In the other direction, KindOfMsgType maps a FIX MsgType to a kind, and
 * FormatLayoutOf maps that kind to its layout.
 */
#include "components/codec-exchange/message_choice.h"

#include "components/codec-exchange/text_view.h"
#include "interfaces/message_kinds.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

namespace mvr::xc {

namespace {

using namespace mvr::kinds;

constexpr std::u16string_view kExecutionReportInit =
    u"ISMessage::Initialize(EXECUTION_REPORT_MESSAGE_TYPE) error.";

// A "*" entry matches every item. The item is copied into a string because a
// std::set<std::u16string> with the default comparator looks up only by its key type.
bool Holds(const std::set<std::u16string>& set, std::u16string_view item) {
    return set.contains(u"*") || set.contains(std::u16string(item));
}

bool OneOf(char16_t c, std::u16string_view set) {
    return c != u'\0' && set.find(c) != std::u16string_view::npos;
}

// Reads three characters at kTF8's offsets: OrderRelFlag (71), TradeSource (204) and the first of
// TradeStatus (209). Status 'C', flag 'R' and source 'X' give the capture report AE. Status 'A',
// flag 'R' and source 'C' give the acknowledgement AR. A blank status with source 'C' matches
// neither list and falls to the execution report.
ParseChoice TradeChoice(std::u16string_view text) {
    const char16_t rel_flag = CharAt(text, 71);
    const char16_t source = CharAt(text, 204);
    const char16_t status = CharAt(text, 209);
    constexpr std::u16string_view kInit = u"ISMessage::Initialize(EXECUTION_REPORT_MESSAGE_TYPE | "
                                          u"TRADE_CAPTURE_REPORT_MESSAGE_TYPE  ) error.";
    if (OneOf(status, u" CDEL") && rel_flag == u'R' && source != u'C')
        return {TRADE_CAPTURE_REPORT, u"", u"AE", LayoutId::TF_AE, kInit};
    if (OneOf(status, u"ACDEL") && rel_flag == u'R' && source == u'C')
        return {TRADE_CAPTURE_REPORT_ACK, u"", u"AR", LayoutId::TF_AR, kInit};
    return {EXECUTION_REPORT, u"", u"8", LayoutId::TF_8, kInit};
}

// Reads the characters at 47 and 48. 'M' then 'C' is a cancel reject; 'M' then 'D' is one only
// when use94 is set, and otherwise "MD" passes every test below and ends as an execution report.
// Any first character other than 'M' also gives an execution report.
ParseChoice RejectChoice(std::u16string_view text, bool use94) {
    const char16_t first = CharAt(text, 47);
    const char16_t second = CharAt(text, 48);
    constexpr std::u16string_view kInit =
        u"ISMessage::Initialize(BUSINESS_MESSAGE_REJECT_MESSAGE_TYPE) error.";
    const auto choice = [&](MessageType type, std::u16string_view msg_type) {
        return ParseChoice{type, u"", msg_type, LayoutId::TR, kInit};
    };
    if (first == u'M' && (second == u'C' || (second == u'D' && use94)))
        return choice(EXECUTION_REPORT_CANCEL_REJECT, u"9");
    if (first != u'M')
        return choice(EXECUTION_REPORT, u"8");
    if (second == u'I')
        return choice(TRADE_CAPTURE_REPORT_ACK, u"AR");
    if (second == u'A' || second == u'E')
        return choice(QUOTE_STATUS_REPORT, u"AI");
    // A depository entry has no side, quantity or order of its own an execution report
    // could carry: its reject is a business reject, FIX's answer to a message of a kind
    // with no reject of its own.
    if (second == u'S')
        return choice(BUSINESS_MESSAGE_REJECT, u"j");
    return choice(EXECUTION_REPORT, u"8");
}

// A reject when HasNonZeroDigit finds one in the three characters at reason_at: "000" there gives
// a quote request "R", while "010" gives a quote request reject "AG". The name, layout and error
// text come from the caller unchanged.
ParseChoice QuoteRequestChoice(std::u16string_view text, std::size_t reason_at,
                               std::u16string_view name, LayoutId layout,
                               std::u16string_view init) {
    if (HasNonZeroDigit(text, reason_at, 3))
        return {QUOTE_REQUEST_REJECT, name, u"AG", layout, init};
    return {QUOTE_REQUEST, name, u"R", layout, init};
}

} // namespace

// True keeps the text as the exchange's own message; false lets it out as FIX, and an inactive
// filter keeps everything. A kind with a venue is kept unless its venue is listed or venues holds
// "*". After that, the text is let out only when codes holds its first two characters or "*". With
// venues {"*"} and codes {"CA"}, a CA text is let out and a TL text is kept.
bool ExportFilter::KeepsAsExchangeMessage(std::u16string_view text) const {
    if (!active)
        return true;
    // A text too short to hold its venue id matches only "*".
    const std::u16string_view venue = ExtractVenueId(text);
    // A kind whose venue offset is 0 skips the venue test and is judged by its code alone.
    const bool has_venue = VenueIdOffset(MessageKindOfText(text)) > 0;
    if (has_venue && !venues.contains(u"*") &&
        (venue.empty() || !venues.contains(std::u16string(venue))))
        return true;
    return !Holds(codes, text.substr(0, 2));
}

namespace {

// The kinds whose choice depends on nothing but the kind. An exported kind becomes the
// exchange's own message (ZARIX_MESSAGE_TYPE) unless the export filter lets it through.
struct FixedChoice {
    ExchangeMessageKind kind;
    // True when the ExportFilter may turn the choice into ZARIX_MESSAGE_TYPE. SR's row needs no
    // filter, since its choice already has that type.
    bool exported;
    ParseChoice choice;
};

constexpr FixedChoice kFixedChoices[] = {
    {EXCHANGE_KIND_TB, false, {EXECUTION_REPORT, u"", u"8", LayoutId::TB, kExecutionReportInit}},
    {EXCHANGE_KIND_TC, false, {EXECUTION_REPORT, u"", u"8", LayoutId::TC, kExecutionReportInit}},
    {EXCHANGE_KIND_TD, false, {EXECUTION_REPORT, u"", u"8", LayoutId::TD, kExecutionReportInit}},
    {EXCHANGE_KIND_TL,
     true,
     {NEWS, u"", u"B", LayoutId::TL, u"ISMessage::Initialize(NEWS_TYPE-TL) error."}},
    {EXCHANGE_KIND_CA,
     true,
     {SECURITY_STATUS, u"", u"f", LayoutId::CA,
      u"ISMessage::Initialize(SECURITY_STATUS_TYPE-CA) error."}},
    {EXCHANGE_KIND_CD,
     true,
     {SECURITY_STATUS, u"", u"f", LayoutId::CD,
      u"ISMessage::Initialize(SECURITY_STATUS_TYPE-CD) error."}},
    {EXCHANGE_KIND_CC,
     true,
     {TRADING_SESSION_STATUS, u"", u"h", LayoutId::CC,
      u"ISMessage::Initialize(TRADING_SESSION_STATUS_TYPE-CC) error."}},
    {EXCHANGE_KIND_TO,
     true,
     {NEWS, u"", u"B", LayoutId::TO, u"ISMessage::Initialize(NEWS_TYPE-TO) error."}},
    {EXCHANGE_KIND_TS,
     false,
     {TPZ_CONFIRM, u"TPZ Confirm", u"DC", LayoutId::TS,
      u"ISMessage::Initialize(TPZ_CONFIRM_TYPE-TS) error."}},
    {EXCHANGE_KIND_TU,
     false,
     {TPZ_TRADE, u"TPZ Trade", u"DT", LayoutId::TU,
      u"ISMessage::Initialize(TPZ_TRADE_TYPE-TU) error."}},
    {EXCHANGE_KIND_CS,
     false,
     {TPZ_BROADCAST, u"TPZ Broadcast", u"DB", LayoutId::CS,
      u"ISMessage::Initialize(TPZ_BROADCAST_TYPE-CS) error."}},
    {EXCHANGE_KIND_TA,
     false,
     {QUOTE_STATUS_REPORT, u"QuoteStatusReport", u"AI", LayoutId::TA,
      u"ISMessage::Initialize(QUOTE_STATUS_REPORT_TYPE) error."}},
    {EXCHANGE_KIND_TK,
     false,
     {QUOTE_REQUEST, u"QuoteRequestInfo", u"R", LayoutId::TK,
      u"ISMessage::Initialize(QUOTE_REQUEST_TYPE-TK) error."}},
    {EXCHANGE_KIND_TN,
     false,
     {NEWS, u"Alarm", u"B", LayoutId::TN, u"ISMessage::Initialize(NEWS_TYPE-TN) error."}},
    {EXCHANGE_KIND_TM,
     false,
     {NEWS, u"Alarm", u"B", LayoutId::TM, u"ISMessage::Initialize(NEWS_TYPE-TM) error."}},
    {EXCHANGE_KIND_SR,
     false,
     {ZARIX_MESSAGE_TYPE, u"", u"", LayoutId::SR,
      u"ISMessage::Initialize(ZARIX_MESSAGE_TYPE) error."}},
};

// The format layouts by the kind a FIX message becomes.
constexpr std::pair<ExchangeMessageKind, LayoutId> kFormatLayouts[] = {
    {EXCHANGE_KIND_MB, LayoutId::MB}, {EXCHANGE_KIND_MC, LayoutId::MC},
    {EXCHANGE_KIND_MD, LayoutId::MD}, {EXCHANGE_KIND_MI, LayoutId::MI},
    {EXCHANGE_KIND_MS, LayoutId::MS}, {EXCHANGE_KIND_MA, LayoutId::MA},
    {EXCHANGE_KIND_ME, LayoutId::ME}, {EXCHANGE_KIND_MJ, LayoutId::MJ},
    {EXCHANGE_KIND_TJ, LayoutId::TJ},
};

// Where a kind stands in kFixedChoices, by kind; -1 for a kind without a fixed choice.
constexpr auto kFixedByKind = [] {
    // One signed byte per kind is enough while kFixedChoices has fewer than 128 rows; it has 16.
    std::array<std::int8_t, kHighestExchangeKind + 1> at{};
    at.fill(-1);
    // The test i-- > 0 checks before decrementing, so i runs from the last row down to 0 and never
    // wraps the unsigned index. Walking downward lets earlier rows overwrite later ones.
    for (std::size_t i = std::size(kFixedChoices); i-- > 0;) // the first row of a kind counts
        at[static_cast<std::size_t>(kFixedChoices[i].kind)] = static_cast<std::int8_t>(i);
    return at;
}();

// The kinds whose choice reads more of the text than its code. Kept apart from the table
// lookup, which then saves and restores no registers.
[[gnu::noinline]] std::optional<ParseChoice>
ChooseByContent(ExchangeMessageKind kind, std::u16string_view text, bool use94_reject_on_md) {
    // Any kind not listed here gives nullopt, which ChooseParse returns as is.
    switch (kind) {
    case EXCHANGE_KIND_TF:
        return TradeChoice(text);
    case EXCHANGE_KIND_TR:
        return RejectChoice(text, use94_reject_on_md);
    case EXCHANGE_KIND_TJ:
        return QuoteRequestChoice(text, 22, u"QuoteRequestConfirmation", LayoutId::TJ,
                                  u"ISMessage::Initialize(QUOTE_REQUEST_TYPE-TJ) error.");
    case EXCHANGE_KIND_TP:
        return QuoteRequestChoice(text, 23, u"QuoteRequestExecution", LayoutId::TP,
                                  u"ISMessage::Initialize(QUOTE_REQUEST_TYPE-TP) error.");
    default:
        return std::nullopt;
    }
}

// An exported kind stays the exchange's own message unless the export filter lets it
// through.
[[gnu::noinline]] std::optional<ParseChoice>
ExportedChoice(ParseChoice choice, std::u16string_view text, const ExportFilter& exports) {
    // The choice is taken by value, so the row in kFixedChoices stays unchanged when its type is
    // replaced.
    if (exports.KeepsAsExchangeMessage(text))
        choice.type = ZARIX_MESSAGE_TYPE;
    return choice;
}

} // namespace

// The kind indexes kFixedByKind without a check, so MessageKindOfText must return a kind between 0
// and kHighestExchangeKind. TJ and TP have no fixed row and go by content; a CA text takes its row
// and then passes the export filter.
std::optional<ParseChoice> ChooseParse(std::u16string_view text, const ExportFilter& exports,
                                       bool use94_reject_on_md) {
    const ExchangeMessageKind kind = MessageKindOfText(text);
    const int at = kFixedByKind[static_cast<std::size_t>(kind)];
    if (at < 0)
        return ChooseByContent(kind, text, use94_reject_on_md);
    const FixedChoice& fixed = kFixedChoices[static_cast<std::size_t>(at)];
    if (fixed.exported)
        return ExportedChoice(fixed.choice, text, exports);
    return fixed.choice;
}

// "D" alone gives MB and "DE" gives MS, while "AE" gives MI. Any MsgType starting with F gives MC,
// as does "G" whose ExecInst starts with 'S' or 'q'. "G" with another ExecInst, or none, gives MD.
ExchangeMessageKind KindOfMsgType(std::u16string_view msg_type,
                                  std::optional<std::u16string_view> exec_inst) {
    switch (CharAt(msg_type, 0)) {
    case u'D':
        if (msg_type.size() == 1)
            return EXCHANGE_KIND_MB;
        return CharAt(msg_type, 1) == u'E' ? EXCHANGE_KIND_MS : UNKNOWN_EXCHANGE_KIND;
    case u'A':
        return CharAt(msg_type, 1) == u'E' ? EXCHANGE_KIND_MI : UNKNOWN_EXCHANGE_KIND;
    case u'F':
        return EXCHANGE_KIND_MC;
    case u'G': {
        const char16_t first = exec_inst ? CharAt(*exec_inst, 0) : u'\0';
        return first == u'S' || first == u'q' ? EXCHANGE_KIND_MC : EXCHANGE_KIND_MD;
    }
    case u'S':
        return EXCHANGE_KIND_MA;
    case u'Z':
        return EXCHANGE_KIND_ME;
    case u'R':
        return EXCHANGE_KIND_MJ;
    default:
        return UNKNOWN_EXCHANGE_KIND;
    }
}

// A linear search of kFormatLayouts; a kind with no row, such as EXCHANGE_KIND_TF, gives
// LayoutId::None.
LayoutId FormatLayoutOf(ExchangeMessageKind kind) {
    for (const auto& [from, layout] : kFormatLayouts) {
        if (from == kind)
            return layout;
    }
    return LayoutId::None;
}

} // namespace mvr::xc
