#include "components/codec-exchange/message_choice.h"

#include "components/codec-exchange/text_view.h"
#include "interfaces/message_kinds.h"

namespace mvr::xc {

namespace {

using namespace mvr::kinds;

constexpr std::u16string_view kExecutionReportInit =
    u"ISMessage::Initialize(EXECUTION_REPORT_MESSAGE_TYPE) error.";

bool Holds(const std::set<std::u16string>& set, std::u16string_view item) {
    return set.contains(u"*") || set.contains(std::u16string(item));
}

bool OneOf(char16_t c, std::u16string_view set) {
    return c != u'\0' && set.find(c) != std::u16string_view::npos;
}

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
    return choice(EXECUTION_REPORT, u"8");
}

ParseChoice QuoteRequestChoice(std::u16string_view text, std::size_t reason_at,
                               std::u16string_view name, LayoutId layout,
                               std::u16string_view init) {
    if (HasNonZeroDigit(text, reason_at, 3))
        return {QUOTE_REQUEST_REJECT, name, u"AG", layout, init};
    return {QUOTE_REQUEST, name, u"R", layout, init};
}

} // namespace

bool ExportFilter::KeepsAsExchangeMessage(std::u16string_view text) const {
    if (!active)
        return true;
    // A text too short to hold its venue id matches only "*".
    const std::u16string_view venue = ExtractVenueId(text);
    const bool has_venue = VenueIdOffset(MessageKindOfText(text)) > 0;
    if (has_venue && !venues.contains(u"*") &&
        (venue.empty() || !venues.contains(std::u16string(venue))))
        return true;
    return !Holds(codes, text.substr(0, 2));
}

std::optional<ParseChoice> ChooseParse(std::u16string_view text, const ExportFilter& exports,
                                       bool use94_reject_on_md) {
    const auto kept = [&](MessageType exported) {
        return exports.KeepsAsExchangeMessage(text) ? ZARIX_MESSAGE_TYPE : exported;
    };
    switch (MessageKindOfText(text)) {
    case EXCHANGE_KIND_TB:
        return ParseChoice{EXECUTION_REPORT, u"", u"8", LayoutId::TB, kExecutionReportInit};
    case EXCHANGE_KIND_TC:
        return ParseChoice{EXECUTION_REPORT, u"", u"8", LayoutId::TC, kExecutionReportInit};
    case EXCHANGE_KIND_TD:
        return ParseChoice{EXECUTION_REPORT, u"", u"8", LayoutId::TD, kExecutionReportInit};
    case EXCHANGE_KIND_TF:
        return TradeChoice(text);
    case EXCHANGE_KIND_TR:
        return RejectChoice(text, use94_reject_on_md);
    case EXCHANGE_KIND_TL:
        return ParseChoice{kept(NEWS), u"", u"B", LayoutId::TL,
                           u"ISMessage::Initialize(NEWS_TYPE-TL) error."};
    case EXCHANGE_KIND_CA:
        return ParseChoice{kept(SECURITY_STATUS), u"", u"f", LayoutId::CA,
                           u"ISMessage::Initialize(SECURITY_STATUS_TYPE-CA) error."};
    case EXCHANGE_KIND_CD:
        return ParseChoice{kept(SECURITY_STATUS), u"", u"f", LayoutId::CD,
                           u"ISMessage::Initialize(SECURITY_STATUS_TYPE-CD) error."};
    case EXCHANGE_KIND_CC:
        return ParseChoice{kept(TRADING_SESSION_STATUS), u"", u"h", LayoutId::CC,
                           u"ISMessage::Initialize(TRADING_SESSION_STATUS_TYPE-CC) error."};
    case EXCHANGE_KIND_TO:
        return ParseChoice{kept(NEWS), u"", u"B", LayoutId::TO,
                           u"ISMessage::Initialize(NEWS_TYPE-TO) error."};
    case EXCHANGE_KIND_TS:
        return ParseChoice{TPZ_CONFIRM, u"TPZ Confirm", u"DC", LayoutId::TS,
                           u"ISMessage::Initialize(TPZ_CONFIRM_TYPE-TS) error."};
    case EXCHANGE_KIND_TU:
        return ParseChoice{TPZ_TRADE, u"TPZ Trade", u"DT", LayoutId::TU,
                           u"ISMessage::Initialize(TPZ_TRADE_TYPE-TU) error."};
    case EXCHANGE_KIND_CS:
        return ParseChoice{TPZ_BROADCAST, u"TPZ Broadcast", u"DB", LayoutId::CS,
                           u"ISMessage::Initialize(TPZ_BROADCAST_TYPE-CS) error."};
    case EXCHANGE_KIND_TA:
        return ParseChoice{QUOTE_STATUS_REPORT, u"QuoteStatusReport", u"AI", LayoutId::TA,
                           u"ISMessage::Initialize(QUOTE_STATUS_REPORT_TYPE) error."};
    case EXCHANGE_KIND_TJ:
        return QuoteRequestChoice(text, 22, u"QuoteRequestConfirmation", LayoutId::TJ,
                                  u"ISMessage::Initialize(QUOTE_REQUEST_TYPE-TJ) error.");
    case EXCHANGE_KIND_TP:
        return QuoteRequestChoice(text, 23, u"QuoteRequestExecution", LayoutId::TP,
                                  u"ISMessage::Initialize(QUOTE_REQUEST_TYPE-TP) error.");
    case EXCHANGE_KIND_TK:
        return ParseChoice{QUOTE_REQUEST, u"QuoteRequestInfo", u"R", LayoutId::TK,
                           u"ISMessage::Initialize(QUOTE_REQUEST_TYPE-TK) error."};
    case EXCHANGE_KIND_TN:
        return ParseChoice{NEWS, u"Alarm", u"B", LayoutId::TN,
                           u"ISMessage::Initialize(NEWS_TYPE-TN) error."};
    case EXCHANGE_KIND_TM:
        return ParseChoice{NEWS, u"Alarm", u"B", LayoutId::TM,
                           u"ISMessage::Initialize(NEWS_TYPE-TM) error."};
    case EXCHANGE_KIND_SR:
        return ParseChoice{ZARIX_MESSAGE_TYPE, u"", u"", LayoutId::SR,
                           u"ISMessage::Initialize(ZARIX_MESSAGE_TYPE) error."};
    default:
        return std::nullopt;
    }
}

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

LayoutId FormatLayoutOf(ExchangeMessageKind kind) {
    switch (kind) {
    case EXCHANGE_KIND_MB:
        return LayoutId::MB;
    case EXCHANGE_KIND_MC:
        return LayoutId::MC;
    case EXCHANGE_KIND_MD:
        return LayoutId::MD;
    case EXCHANGE_KIND_MI:
        return LayoutId::MI;
    case EXCHANGE_KIND_MS:
        return LayoutId::MS;
    case EXCHANGE_KIND_MA:
        return LayoutId::MA;
    case EXCHANGE_KIND_ME:
        return LayoutId::ME;
    case EXCHANGE_KIND_MJ:
        return LayoutId::MJ;
    case EXCHANGE_KIND_TJ:
        return LayoutId::TJ;
    default:
        return LayoutId::None;
    }
}

} // namespace mvr::xc
