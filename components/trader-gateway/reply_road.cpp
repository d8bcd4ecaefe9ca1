// The reply road: what the gateway calls back with becomes a message for the client. The
// exchange text is classified, checked against the ids already handled and the filters,
// parsed by the trader's codec, stamped with the gateway's id, completed by MVRReply and
// handed to the host at once or queued behind what waits before it.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/exchange_kind.h"
#include "interfaces/field_id.h"
#include "interfaces/message_kinds.h"
#include "platform/com/guarded.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

#include <array>
#include <span>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kNewData = u"NewDataMessage";
// Longer than one hand-over to the host may take; a callback that cannot get its turn is
// answered with a failure, so the gateway keeps the message for a replay.
constexpr auto kRoadWait = std::chrono::seconds(30);

// The member's own requests, echoed to administrators: never the client's business.
constexpr std::array kMemberRequests{
    EXCHANGE_KIND_MB, EXCHANGE_KIND_MC, EXCHANGE_KIND_MD, EXCHANGE_KIND_MI, EXCHANGE_KIND_MF,
    EXCHANGE_KIND_MX, EXCHANGE_KIND_MS, EXCHANGE_KIND_MA, EXCHANGE_KIND_ME, EXCHANGE_KIND_MJ,
};

// Set on the worker while it takes a catch-up's messages: they queue and leave in batches.
thread_local bool t_taking_catch_up = false;

bool IsMemberRequest(ExchangeMessageKind kind) {
    for (const auto request : kMemberRequests)
        if (kind == request)
            return true;
    return false;
}

ExchangeMessageKind KindOf(std::u16string_view text) {
    return text.size() >= 2 ? MessageKindFromCode(text[0], text[1]) : UNKNOWN_EXCHANGE_KIND;
}

bool HasField(ISMessage* message, FieldID id) {
    Variant v;
    return message->GetValueByID(id, &v) == S_OK;
}

std::u16string Failure(std::u16string_view what, std::u16string_view text, HRESULT hr) {
    return text::FormatW(u"%s Msg: %s, Error: 0x%x", std::u16string(what).c_str(),
                         std::u16string(text).c_str(), static_cast<unsigned>(hr));
}

} // namespace

void CKOV5_Trader::Notice(std::u16string_view function, std::u16string_view text) {
    Trace(function, text);
}

bool CKOV5_Trader::TakeCatchUp() {
    // What waits for the host goes first: the catch-up adds to it no faster than it leaves.
    if (out_queue_.size() >= kBatchSize)
        return false;
    const auto catch_up = CatchUpGate();
    if (!catch_up)
        return false;
    struct Taking {
        Taking() { t_taking_catch_up = true; }
        ~Taking() { t_taking_catch_up = false; }
    } taking;
    // The next piece is fetched by the gateway thread: the worker never waits for the gateway.
    const bool took = catch_up->DeliverHeld(kBatchSize, false) > 0;
    if (catch_up->NeedsFetch())
        gateway_.Poke();
    return took;
}

void CKOV5_Trader::CatchUpHolds() {
    Wake();
    gateway_.Poke();
}

std::size_t CKOV5_Trader::IdSlot(std::int16_t connection) const {
    // Each connection numbers its texts itself, and each calls back from its own thread: texts
    // of two connections can come in the other order. Counted together, the earlier of them
    // would be taken for one seen already.
    const int own = static_cast<std::int16_t>(settings_.connection_id);
    const int c = connection >= kReplayedConnection ? connection - kReplayedConnection : connection;
    if (c == own || c < 0 || static_cast<std::size_t>(c) >= other_msg_ids_.size())
        return 0;
    return static_cast<std::size_t>(c) + 1;
}

std::atomic<std::uint32_t>& CKOV5_Trader::LastIdOf(std::int16_t connection) {
    const std::size_t slot = IdSlot(connection);
    return slot == 0 ? last_msg_id_ : other_msg_ids_[slot - 1];
}

bool CKOV5_Trader::ClaimMessageId(std::int16_t connection, std::uint32_t id) {
    // Callbacks and a replay may run at once: each id is claimed by one of them only. One
    // below the last id is no repeat: the gateway stores a frame it had lost, asked for
    // again, under its own number after higher ones, and calls back with it.
    std::uint32_t last = 0;
    bool taken = false;
    {
        const std::lock_guard lock(taken_ids_mutex_);
        std::atomic<std::uint32_t>& last_msg_id = LastIdOf(connection);
        last = last_msg_id;
        taken = taken_ids_[IdSlot(connection)].Take(id);
        if (taken)
            last_msg_id = std::max(last, id);
    }
    if (!taken) {
        Trace(kNewData,
              text::FormatW(u"[m_dwLastMsgId=%lu, dwMsgId=%lu] <<Ignoring Input Message>>",
                            static_cast<unsigned long>(last), static_cast<unsigned long>(id)));
        return false;
    }
    Trace(kNewData, text::FormatW(u"[m_dwLastMsgId=%lu]", static_cast<unsigned long>(last)));
    return true;
}

void CKOV5_Trader::RestoreMessageId(std::int16_t connection, std::uint32_t id) {
    if (id == 0)
        return; // a session message, which the gateway did not send
    const std::lock_guard lock(taken_ids_mutex_);
    taken_ids_[IdSlot(connection)].Take(id);
    std::atomic<std::uint32_t>& last_msg_id = LastIdOf(connection);
    last_msg_id = std::max<std::uint32_t>(last_msg_id, id);
}

void CKOV5_Trader::ForgetMessageIds() {
    const std::lock_guard lock(taken_ids_mutex_);
    taken_ids_ = {};
}

HRESULT CKOV5_Trader::StampReply(ISMessage* message, MessageType type, std::uint32_t id) {
    const std::u16string digits = text::FormatW(u"%lu", static_cast<unsigned long>(id));
    const std::array stamps{
        FieldStamp{ZarixMsgInfo, u"ZarixMsgInfo", digits, true},
        FieldStamp{SecondaryOrderID, u"SecondaryOrderID", digits, true},
        FieldStamp{ExecID, u"ExecID", digits,
                   type == kinds::EXECUTION_REPORT && !HasField(message, ExecID)},
        FieldStamp{ZarixMsgRefNum, u"ZarixMsgRefNum", u"0", true},
        FieldStamp{ZarixMsgDate, u"ZarixMsgDate", UtcStamp(Now()), true},
    };
    FieldID failed{};
    return AppendStamps(message, stamps, failed);
}

HRESULT CKOV5_Trader::ParseReply(std::u16string_view text, std::uint32_t id, Record& record) {
    if (!codec_)
        return E_UNEXPECTED;
    ISMessage* parsed = nullptr;
    if (const HRESULT hr = codec_->Parse(Bstr(text).Get(), SERVER_SIDE, &parsed);
        FAILED(hr) || !parsed) {
        Error(FAILED(hr) ? hr : E_POINTER, kNewData,
              Failure(u"IProtocol::Parse() error.", text, FAILED(hr) ? hr : E_POINTER));
        return FAILED(hr) ? hr : E_POINTER;
    }
    record.message = OwnedMessage(parsed);
    if (const HRESULT hr = parsed->get_Type(&record.type); FAILED(hr)) {
        Error(hr, kNewData, Failure(u"IProtocol::get_MessageType() error.", text, hr));
        return hr;
    }
    if (const HRESULT hr = StampReply(parsed, record.type, id); FAILED(hr)) {
        Error(hr, kNewData, Failure(u"ISMessage::SetField() error.", text, hr));
        return hr;
    }
    return S_OK;
}

HRESULT CKOV5_Trader::Reply(std::int16_t connection, std::u16string_view text, std::uint32_t id,
                            VARIANT_BOOL sent, std::uint64_t, std::uint64_t transmitted) {
    Heard();
    const HRESULT guarded = Guarded([&]() -> HRESULT {
        if (sent == VARIANT_TRUE)
            return S_OK; // a client's own text, echoed
        std::unique_lock road(road_mutex_, std::defer_lock);
        if (!road.try_lock_for(kRoadWait)) {
            Error(RPC_E_TIMEOUT, kNewData, u"The reply road is stuck; the message is left.");
            return RPC_E_TIMEOUT;
        }
        const bool was_unsynchronised = State() == kNotSynchronised;
        const ExchangeMessageKind kind = KindOf(text);
        Trace(kNewData, text::FormatW(u"[Start Connection=%d, Msg=<%s>, MsgId=%lu]",
                                      static_cast<int>(connection), std::u16string(text).c_str(),
                                      static_cast<unsigned long>(id)));
        if (State() == kTerminated || IsMemberRequest(kind) || !ClaimMessageId(connection, id))
            return S_OK;
        if (settings_.filter_active && settings_.filter.PassMessage(text)) {
            Trace(kNewData, u"PassMessage() rejects the message]");
            return S_OK;
        }
        if (!text.empty() && (text.front() == u'U' || text.front() == u'M'))
            return S_OK;
        Record record;
        record.kind = RecordKind::output;
        record.connection = static_cast<std::int16_t>(
            connection >= kReplayedConnection ? connection - kReplayedConnection : connection);
        record.value = id;
        record.created = transmitted;
        record.transmitted = Now();
        record.gateway_text.assign(text);
        if (FAILED(ParseReply(text, id, record)))
            return S_OK; // the id stays consumed: a replay does not bring it again
        if (const HRESULT hr = MVRReply(record, true); FAILED(hr)) {
            // The client still gets what the exchange said; a report must not lose it.
            Error(hr, kNewData, Failure(u"MVRReply() error; delivered as received.", text, hr));
        }
        HRESULT result = S_OK;
        if (record.type <= ZARIX_MESSAGE_TYPE)
            result = LogMessage(record);
        else
            result = HandOverReply(record, was_unsynchronised, connection >= kReplayedConnection);
        Trace(kNewData, u"NewDataMessage End ...");
        return result;
    });
    if (guarded == DISP_E_EXCEPTION)
        Error(DISP_E_EXCEPTION, kNewData, u"Exception error");
    return guarded;
}

CKOV5_Trader::Direct CKOV5_Trader::TryDirect(Record& record, HRESULT& result) {
    const auto open = [&] {
        return !t_taking_catch_up && State() == kApplicationFlow && control_queue_.empty() &&
               session_queue_.empty() && out_queue_.empty();
    };
    if (!open())
        return Direct::not_tried;
    // Never waits behind the worker: when it is handing a batch over, this one queues.
    std::unique_lock lock(delivery_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !open())
        return Direct::not_tried;
    const std::u16string_view text = record.gateway_text;
    if (const HRESULT hr = SetHeaderFields(record); FAILED(hr)) {
        Error(hr, kNewData, Failure(u"SetHeaderFields() error.", text, hr));
        record.seq = 0; // the worker stamps it again
        result = hr;
        return Direct::refused;
    }
    if (const HRESULT hr = LogMessage(record); FAILED(hr)) {
        Error(hr, kNewData, Failure(u"LogMessage() error.", text, hr));
        record.seq = 0;
        result = hr;
        return Direct::refused;
    }
    // The host's from here, taken or not: what it refuses, it ends.
    ISMessage* raw = record.message.Release();
    std::uint64_t meant_for = 0;
    if (const HRESULT hr = HandOver(std::span(&raw, 1), meant_for); FAILED(hr)) {
        HandOverRefused(hr, kNewData, Failure(u"ILRHook::NewMessages() error.", text, hr), 'd');
        EndClientSession(meant_for);
        // The record keeps a copy made from the logged text, numbered as it was, for the
        // next session; without one the client finds the number missing and asks for it.
        if (FAILED(ParseLoggedMessage(record.type, record.log_text, record.message)))
            return Direct::lost;
        result = S_OK;
        return Direct::failed;
    }
    last_sent_ = Now();
    Trace(kNewData, u"Message not queued and send directly to client.");
    return Direct::delivered;
}

HRESULT CKOV5_Trader::HandOverReply(Record& record, bool was_unsynchronised, bool replayed) {
    HRESULT result = S_OK;
    const Direct direct = TryDirect(record, result);
    if (direct == Direct::delivered || direct == Direct::lost)
        return result;
    if (was_unsynchronised || direct == Direct::failed) {
        const std::lock_guard lock(state_mutex_);
        if (State() == kNotSynchronised) {
            (replayed ? pending_lost_ : pending_live_).push(std::move(record));
            return result;
        }
    }
    PushOutput(std::move(record));
    return result;
}

} // namespace mvr::trader
