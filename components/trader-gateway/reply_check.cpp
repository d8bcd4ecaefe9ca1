#include "components/trader-gateway/execution_report.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"

namespace mvr::trader {
namespace {

constexpr std::u16string_view kReply = u"MVRReply";

bool IsOrderReport(MessageType type) {
    return (type >= 18 && type <= 21) || (type >= 26 && type <= 32);
}

// The user-id character of an exchange trade text: its sixth character, unless it is one
// of the characters the exchange writes when there is none.
std::int16_t UserChar(std::u16string_view text) {
    if (text.size() <= 5 || text.front() != u'T')
        return -1;
    switch (const char16_t c = text[5]) {
    case u' ':
    case u'=':
    case u'?':
    case u'@':
        return -1;
    default:
        return static_cast<std::int16_t>(c);
    }
}

} // namespace

HRESULT CKOV5_Trader::MVRReply(Record& record, bool live) {
    Trace(kReply, u"Start ...");
    if (record.gateway_text.empty())
        return E_FAIL;
    record.user_char = UserChar(record.gateway_text);
    HRESULT result = S_OK;
    if (record.type == ZARIX_MESSAGE_TYPE || record.type == kinds::SECURITY_STATUS ||
        record.type == kinds::TRADING_SESSION_STATUS) {
    } else if (IsOrderReport(record.type)) {
        ReportContext context;
        context.type = record.type;
        context.live = live;
        context.use_admin = settings_.use_admin != 0;
        context.record_user = record.user_char;
        context.own_user = user_id_;
        context.zero_leaves_qty_on_cancel = settings_.zero_leaves_qty_on_cancel;
        context.time_in_force_cancel_rejects = settings_.time_in_force_cancel_rejects;
        const Correction done = MVRCorrectOrder(orders_, record.message.Get(), context);
        if (FAILED(done.result)) {
            Error(done.result, kReply, u"Cannot analyze order. Possible problems can follow.");
            result = done.result;
        }
    } else {
        Error(DISP_E_UNKNOWNNAME, kReply, u"Unknown message type.");
        result = DISP_E_UNKNOWNNAME;
    }
    Trace(u"MVRNewReply", u"End ...");
    return result;
}

} // namespace mvr::trader
