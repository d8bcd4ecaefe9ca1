// A client message's fate between the trader and the gateway. The client is told the message
// was refused only when the gateway will not send it: a call that runs out of time is still
// run by a gateway that is only slow (or stopped for a while), so its answer is awaited, and
// nothing is sent after it meanwhile. At start, what the trader took in before it stopped and
// never handed to the gateway is refused, and what it may have handed over is left to the
// exchange's answer: the log's side counters say which is which.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <set>
#include <string>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kSendFunction = u"ProcessNewMessage";

// The client's MsgSeqNum a logged session Reject answers; nothing for any other message.
std::optional<std::uint32_t> RefusedNumber(const CacheEntry& entry) {
    if (entry.type != REJECT_MESSAGE_TYPE)
        return std::nullopt;
    std::vector<LogField> fields;
    if (!ParseLogText(entry.log_text, fields))
        return std::nullopt;
    const std::string* ref = FindLogField(fields, RefSeqNum);
    if (!ref)
        return std::nullopt;
    const std::int64_t n = LeadingNumber(text::Widen(*ref));
    if (n < 0 || n > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// One above `seq`: the marks beside the log count from 1, 0 being none.
std::uint32_t Above(std::uint32_t seq) {
    return seq == UINT32_MAX ? seq : seq + 1;
}

std::u16string OrderIdOf(const CacheEntry& entry) {
    std::vector<LogField> fields;
    ParseLogText(entry.log_text, fields);
    const std::string* id = FindLogField(fields, ClOrdID);
    return id ? text::Widen(*id) : std::u16string();
}

} // namespace

void CKOV5_Trader::MarkCallBegun(const Record& record) {
    Keep(kept::kCallsBegun, Above(record.seq));
}

HRESULT CKOV5_Trader::SettleSend(Record& record, HRESULT hr, const SentMessage& sent,
                                 std::u16string_view error) {
    if (hr == RPC_E_TIMEOUT && sent.late) {
        Trace(kSendFunction, text::FormatW(u"The gateway did not answer the call for message %u in "
                                           u"time; the client is answered once it does.",
                                           record.seq));
        late_send_.emplace(LateSendWait{std::move(record), sent.late});
        return S_OK;
    }
    Keep(kept::kCallsAnswered, Above(record.seq));
    if (FAILED(hr)) {
        NotSent(record, error);
        return RejectToClient(hr, kSendFunction, error, record, 0, S_OK);
    }
    record.transmitted = sent.transmitted;
    for (const auto& [id, name, value] :
         {std::tuple{ZarixMsgInfo, u"ZarixMsgInfo", sent.id},
          std::tuple{ZarixMsgRefNum, u"ZarixMsgRefNum", sent.reference}}) {
        AppendField(record.message.Get(), id, name, text::FormatW(u"%u", value));
    }
    return S_OK;
}

void CKOV5_Trader::AwaitLateSend(std::chrono::steady_clock::time_point until) {
    std::u16string error;
    const std::optional<HRESULT> hr = late_send_->answer->Await(until, error);
    if (!hr)
        return;
    LateSendWait late = std::move(*late_send_);
    late_send_.reset();
    if (SUCCEEDED(*hr)) {
        Keep(kept::kCallsAnswered, Above(late.record.seq));
        Trace(kSendFunction,
              text::FormatW(u"The gateway took message %u after the call's time-out; "
                            u"the exchange's report answers it.",
                            late.record.seq));
        return;
    }
    SettleSend(late.record, *hr, {}, error);
}

void CKOV5_Trader::LetGoOfLateSend() {
    if (!late_send_)
        return;
    Error(RPC_E_TIMEOUT, kSendFunction,
          text::FormatW(u"The trader stops before the gateway answered the call for message %u "
                        u"(ClOrdID %s): the gateway may still send it. It is not refused; the "
                        u"exchange's report reaches the client if the exchange takes it.",
                        late_send_->record.seq, late_send_->record.order_id));
    late_send_.reset();
}

void CKOV5_Trader::SettleAtStart() {
    quillion::SideCounters* side = log_ ? log_->Side() : nullptr;
    if (!side)
        return;
    const std::uint32_t begun = side->Value(kept::kCallsBegun);
    if (begun == 0) {
        // Kept by no trader so far today: any message the log holds may have gone.
        const std::uint32_t taken = Above(last_in_);
        Keep(kept::kCallsBegun, taken);
        Keep(kept::kCallsAnswered, taken);
        return;
    }
    if (side->Value(kept::kCallsAnswered) < begun)
        ReportCallUnderWay(begun - 1);
    RefuseNeverSent(begun);
}

void CKOV5_Trader::ReportCallUnderWay(std::uint32_t seq) {
    const std::uint32_t offset = input_offset_;
    const auto entry = seq >= offset ? input_cache_.Get(seq - offset) : std::nullopt;
    Error(RPC_E_TIMEOUT, kSendFunction,
          text::FormatW(u"Message %u (ClOrdID %s) was under way to the gateway when the trader "
                        u"stopped: whether the exchange has it is not known. It is not refused; "
                        u"the exchange's report reaches the client if the exchange took it.",
                        seq, entry ? OrderIdOf(*entry) : std::u16string()));
}

void CKOV5_Trader::RefuseNeverSent(std::uint32_t begun) {
    const std::uint32_t last = last_in_;
    const std::uint32_t offset = input_offset_;
    std::vector<CacheEntry> waited;
    for (std::uint64_t seq = std::max(begun, offset); seq <= last; ++seq) {
        auto entry = input_cache_.Get(static_cast<std::size_t>(seq - offset));
        if (entry && !entry->Empty() && IsForGateway(entry->type))
            waited.push_back(std::move(*entry));
    }
    if (waited.empty())
        return;
    // Those refused before the trader stopped have their answer in the log already.
    std::set<std::uint32_t> answered;
    output_cache_.Visit([&](const CacheEntry& entry) {
        if (const auto seq = RefusedNumber(entry); seq && *seq >= begun)
            answered.insert(*seq);
    });
    // An order sent again with PossDup after one of the same ClOrdID is not sent: it needs no
    // answer of its own.
    std::set<std::u16string> orders;
    const bool resent =
        std::any_of(waited.begin(), waited.end(), [](const CacheEntry& e) { return e.poss_dup; });
    if (resent)
        input_cache_.Visit([&](const CacheEntry& entry) {
            if (entry.seq < begun && IsOrder(entry.type))
                orders.insert(OrderIdOf(entry));
        });
    for (const CacheEntry& entry : waited) {
        const std::u16string order_id = IsOrder(entry.type) ? OrderIdOf(entry) : u"";
        const bool duplicate =
            IsOrder(entry.type) && !orders.insert(order_id).second && entry.poss_dup;
        if (answered.count(entry.seq) || duplicate)
            continue;
        Record record;
        record.kind = RecordKind::input;
        record.type = entry.type;
        record.seq = entry.seq;
        record.poss_dup = entry.poss_dup;
        record.order_id = order_id;
        record.log_text = entry.log_text;
        ParseLoggedMessage(entry.type, entry.log_text, record.message);
        RefuseUnsent(record, Unsent::stopped, false);
    }
}

} // namespace mvr::trader
