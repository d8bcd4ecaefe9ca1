#include "components/trader-gateway/execution_report.h"
#include "components/trader-gateway/status_handlers.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"

namespace mvr::trader {
namespace {

constexpr std::u16string_view kReply = u"MVRReply";
// The code a report about a missing field carries when the handler itself went on.
constexpr HRESULT kFieldMissing = MakeHresult(0x80028017);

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

// A status text fills the exchange cache; any other text leaves it alone.
HRESULT CKOV5_Trader::RunStatusHandler(Record& record) {
    const auto status = StatusHandlerFor(record.gateway_text);
    if (!status || !record.message)
        return S_OK;
    Trace(status->name, u"Start ...");
    const Correction done = status->handler(exchange_, record.message.Get());
    if (!done.report.empty())
        Error(FAILED(done.result) ? done.result : kFieldMissing, status->name, done.report);
    Trace(status->name, u"End ...");
    return done.result;
}

HRESULT CKOV5_Trader::MVRReply(Record& record, bool live) {
    Trace(kReply, u"Start ...");
    if (record.gateway_text.empty())
        return E_FAIL;
    HRESULT result = S_OK;
    try {
        result = RunStatusHandler(record);
        record.user_char = UserChar(record.gateway_text);
        result = CheckByType(record, live, result);
    } catch (const std::exception&) {
        Error(DISP_E_EXCEPTION, kReply, u"Exception error");
        result = DISP_E_EXCEPTION;
    }
    Trace(u"MVRNewReply", u"End ...");
    return result;
}

HRESULT CKOV5_Trader::CheckByType(Record& record, bool live, HRESULT result) {
    // A business reject (the exchange's reject of a depository entry) names no order to
    // correct.
    if (record.type == ZARIX_MESSAGE_TYPE || record.type == kinds::SECURITY_STATUS ||
        record.type == kinds::TRADING_SESSION_STATUS ||
        record.type == kinds::BUSINESS_MESSAGE_REJECT) {
    } else if (IsOrderReport(record.type)) {
        ReportContext context;
        context.type = record.type;
        context.live = live;
        context.use_admin = settings_.use_admin != 0;
        context.record_user = record.user_char;
        context.own_user = user_id_;
        context.zero_leaves_qty_on_cancel = settings_.zero_leaves_qty_on_cancel;
        context.time_in_force_cancel_rejects = settings_.time_in_force_cancel_rejects;
        const Correction done = MVRCorrectOrder(orders_, exchange_, record.message.Get(), context);
        if (!done.report.empty())
            Error(FAILED(done.result) ? done.result : kFieldMissing, u"MVRCorrectOrder",
                  done.report);
        if (FAILED(done.result)) {
            Error(done.result, kReply, u"Cannot analyze order. Possible problems can follow.");
            result = done.result;
        }
    } else {
        Error(DISP_E_UNKNOWNNAME, kReply, u"Unknown message type.");
        result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

} // namespace mvr::trader
