// The trader log read back at start, and the two caches that the log keeps beside it.
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "interfaces/message_kinds.h"
#include "platform/com/activation.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "platform/time/date_format.h"

#include <cerrno>

namespace mvr::trader {
namespace {

void Raise(std::atomic<std::uint32_t>& last, std::uint32_t value) {
    std::uint32_t seen = last;
    while (seen < value && !last.compare_exchange_weak(seen, value)) {
    }
}

constexpr std::u16string_view kRead = u"ReadPreviousState";
constexpr std::size_t kMinParsed = 5;
constexpr std::size_t kMaxParsed = 32767;
constexpr std::uint64_t kMegabyte = 1'048'576;

bool Flag(const std::vector<LogField>& fields, LONG tag) {
    const std::string* value = FindLogField(fields, tag);
    return value && !value->empty() && (*value)[0] == 'Y';
}

std::uint32_t Number(const std::vector<LogField>& fields, LONG tag) {
    const std::string* value = FindLogField(fields, tag);
    if (!value)
        return 0;
    const std::int64_t n = LeadingNumber(text::Widen(*value));
    return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}

// Session messages carry no gateway text (10007): there is nothing to learn from them, and
// they are not parsed again for nothing.
bool HoldsGatewayText(std::string_view logged) {
    constexpr std::string_view kField = "10007=";
    for (auto at = logged.find(kField); at != std::string_view::npos;
         at = logged.find(kField, at + 1))
        if (at == 0 || logged[at - 1] == '\x01')
            return true;
    return false;
}

} // namespace

void CKOV5_Trader::CacheInput(const Record& record, bool report) {
    const std::uint32_t offset = input_offset_;
    if (record.seq < offset)
        return;
    const bool reset = record.type == SEQUENCE_RESET_MESSAGE_TYPE;
    // A gap fill from below the expected number counts only for its NewSeqNo: its own number
    // holds a message taken already.
    if (!reset || (record.gap_fill && record.seq > last_in_)) {
        CacheEntry entry{record.type,       record.seq,      record.value,
                         record.connection, record.poss_dup, record.log_text};
        const std::uint32_t last = last_in_;
        const bool held = input_cache_.Put(record.seq - offset, std::move(entry));
        // A number held behind a gap is not taken yet: a Logon sent again with it is no
        // duplicate.
        if (held && !record.poss_dup && report && record.seq <= last) {
            Error(E_FAIL, u"LogCacheMessage(IMessage&)",
                  u"Duplicate seq no for input message. The old message overwritten.");
            if (hook_)
                hook_->FatalError(E_FAIL, Bstr(kModule).Get());
        }
        const bool beyond_gap = HeldBeyondGap(record, last);
        if (report && !beyond_gap && record.seq > 0 && last < record.seq - 1) {
            ClientReport(WARNING_SEVERITY, 1, u"LogCacheMessage(IMessage&)",
                         u"Out of order message logged.", "out-of-order");
            Trace(u"LogCacheMessage(IMessage&)",
                  text::FormatW(u"Out of order message logged. LastIn=%u, SeqNo=%u", last,
                                record.seq));
        }
        // Never lowered: a gap fill may carry a number below the last one.
        if (!beyond_gap)
            RaiseLastIn(record.seq);
    }
    if (reset && record.value > offset) {
        std::uint32_t expected = last_in_;
        if (expected < record.value) {
            input_cache_.Cover(record.value - offset);
            RaiseLastIn(record.value - 1);
        }
    }
    TakeHeldBeyondGap();
    Keep(kept::kLastIn, last_in_);
}

// A Logon or ResendRequest above the expected number is acted on at once, but the gap before
// it is asked for: its number waits behind the gap, which is taken first when sent again.
bool CKOV5_Trader::HeldBeyondGap(const Record& record, std::uint32_t last) const {
    const bool asks = record.type == RESEND_REQUEST_MESSAGE_TYPE ||
                      (record.type == LOGON_MESSAGE_TYPE && settings_.send_resend_on_logon != 0);
    return asks && std::uint64_t{record.seq} > std::uint64_t{last} + 1;
}

void CKOV5_Trader::RaiseLastIn(std::uint32_t seq) {
    std::uint32_t expected = last_in_;
    while (expected < seq && !last_in_.compare_exchange_weak(expected, seq)) {
    }
}

// Once a gap is filled, the numbers held behind it are taken in order.
void CKOV5_Trader::TakeHeldBeyondGap() {
    const std::uint32_t offset = input_offset_;
    for (std::uint32_t last = last_in_; last >= offset && last < UINT32_MAX; last = last_in_) {
        const auto next = input_cache_.Get(std::size_t{last} + 1 - offset);
        if (!next || next->Empty())
            return;
        RaiseLastIn(last + 1);
    }
}

void CKOV5_Trader::CacheOutput(const Record& record) {
    const std::uint32_t offset = output_offset_;
    if (record.seq < offset)
        return;
    const std::uint32_t index = record.seq - offset;
    if (record.type != ZARIX_MESSAGE_TYPE) {
        output_cache_.Put(index, CacheEntry{record.type, record.seq, record.value,
                                            record.connection, false, record.log_text});
    }
    // Only rises: a message numbered earlier but cached later never sets it back.
    Raise(last_out_, index);
    if (record.seq != 0)
        Keep(kept::kLastOut, record.seq);
    if (const auto c = static_cast<std::size_t>(record.connection);
        record.value != 0 && record.connection >= 0 && c < kept::kConnections)
        Keep(kept::kFirstId + c, record.value);
}

void CKOV5_Trader::Keep(std::size_t index, std::uint32_t value) {
    if (quillion::SideCounters* side = log_ ? log_->Side() : nullptr)
        side->Raise(index, value);
}

// What a full log did not take is not among the records: the numbers kept beside it say how
// far the session went.
void CKOV5_Trader::TakeUpKeptNumbers() {
    const quillion::SideCounters* side = log_ ? log_->Side() : nullptr;
    if (!side)
        return;
    const std::uint32_t offset = output_offset_;
    const std::uint32_t logged_in = last_in_;
    const std::uint32_t logged_out = offset + last_out_;
    const std::uint32_t in = side->Value(kept::kLastIn);
    const std::uint32_t out = side->Value(kept::kLastOut);
    RaiseLastIn(in);
    if (out > offset)
        Raise(last_out_, out - offset);
    for (std::size_t c = 0; c < kept::kConnections; ++c) {
        if (const std::uint32_t id = side->Value(kept::kFirstId + c))
            Raise(LastIdOf(static_cast<std::int16_t>(c)), id);
    }
    if (in > logged_in || out > logged_out)
        Report(WARNING_SEVERITY, E_FAIL, kRead,
               text::FormatW(u"The trader log holds the session's messages up to %u from the "
                             u"client and %u to it; the session goes on from the numbers kept "
                             u"beside it, %u and %u. What went to the client after %u is not in "
                             u"the log and cannot be sent again.",
                             logged_in, logged_out, in, out, logged_out));
}

HRESULT CKOV5_Trader::ParseLoggedMessage(MessageType type, std::string_view text,
                                         OwnedMessage& out) {
    std::vector<LogField> fields;
    if (text.size() >= kMinParsed && text.size() <= kMaxParsed && !ParseLogText(text, fields)) {
        Error(E_FAIL, u"LogParseMessage",
              text::FormatW(u"Error trying to parse FIX Message: %S", std::string(text)));
        return E_FAIL;
    }
    return ParseLoggedMessage(type, text, fields, out);
}

HRESULT CKOV5_Trader::ParseLoggedMessage(MessageType type, std::string_view text,
                                         const std::vector<LogField>& fields, OwnedMessage& out) {
    if (text.size() < kMinParsed || text.size() > kMaxParsed) {
        Error(E_INVALIDARG, u"LogParseMessage",
              text::FormatW(u"Invalid message. Message is :%S", std::string(text)));
        return E_INVALIDARG;
    }
    OwnedMessage message = MakeMessage(type, NEUTRAL_SIDE, u"");
    if (!message) {
        Error(E_FAIL, u"LogParseMessage", u"ISMessage::CoCreateInstance error.");
        return E_FAIL;
    }
    for (const auto& field : fields) {
        const std::u16string value = text::Widen(field.value);
        Variant v(value);
        if (const HRESULT hr = message.Get()->SetField(
                nullptr, static_cast<FieldID>(field.tag), STRING_FIELD_TYPE,
                ISMessage::kAppendPosition, static_cast<LONG>(value.size()), &v);
            FAILED(hr)) {
            Error(hr, u"LogParseMessage", text::FormatW(u"ISMessage::SetField(%s) error.", value));
            return hr;
        }
    }
    out = std::move(message);
    return S_OK;
}

// The client's orders of the day enter the order cache again, so a replace after a
// restart finds its chain; nothing is set on them and nothing is answered.
void CKOV5_Trader::RestoreOrder(const Record& record, const std::vector<LogField>& fields) {
    using namespace kinds;
    if (record.type != ORDER_SINGLE && record.type != ORDER_CANCEL_REQUEST &&
        record.type != ORDER_CANCEL_REPLACE_REQUEST)
        return;
    OwnedMessage message;
    if (FAILED(ParseLoggedMessage(record.type, record.log_text, fields, message)))
        return;
    const std::string* id = FindLogField(fields, ClOrdID);
    const std::u16string cl_ord_id = id ? text::Widen(*id) : std::u16string();
    MVRNewOrder(
        orders_, &exchange_,
        NewOrderRequest{message.Get(), record.type, cl_ord_id, record.poss_dup, false, scheduler_});
}

// A message the gateway sent runs through the reply check again, so the exchange cache
// learns the day's statuses and the order cache the day's reports; nothing is set on it.
void CKOV5_Trader::RestoreReply(Record& record, const std::vector<LogField>& fields) {
    if (!HoldsGatewayText(record.log_text))
        return;
    if (FAILED(ParseLoggedMessage(record.type, record.log_text, fields, record.message)))
        return;
    Variant text;
    if (record.message.Get()->GetValueByID(ZarixOriginalMessage, &text) != S_OK ||
        text.vt != VT_BSTR)
        return;
    record.gateway_text.assign(BstrView(text.bstrVal));
    MVRReply(record, false);
}

void CKOV5_Trader::RestoreRecord(TraderLogRecord& stored, std::uint32_t position,
                                 const std::vector<LogField>& fields) {
    Record record;
    record.kind = static_cast<RecordKind>(stored.kind);
    record.type = static_cast<MessageType>(stored.type);
    record.connection = static_cast<std::int16_t>(stored.connection);
    record.seq = stored.seq;
    record.value = stored.value;
    record.created = stored.create_time;
    record.transmitted = stored.transmit_time;
    record.log_position = position;
    record.log_text = std::move(stored.text);
    if (record.kind == RecordKind::input) {
        record.seq = Number(fields, MsgSeqNum);
        record.poss_dup = Flag(fields, PossDupFlag);
        record.gap_fill = record.type != SEQUENCE_RESET_MESSAGE_TYPE || Flag(fields, GapFillFlag);
        CacheInput(record, false);
        RestoreOrder(record, fields);
    } else {
        record.seq = Number(fields, MsgSeqNum);
        // Each connection numbers its texts itself: the trader's own connection's mark, from
        // which the replay after the restart starts, is raised by its own texts only.
        RestoreMessageId(record.connection, record.value);
        RestoreReply(record, fields);
        CacheOutput(record);
    }
}

HRESULT CKOV5_Trader::ReadPreviousState() {
    Trace(kRead, u"ReadPreviousState Start ...");
    last_in_ = 0;
    last_out_ = 0;
    last_msg_id_ = 0;
    for (auto& other : other_msg_ids_)
        other = 0;
    ForgetMessageIds();
    input_cache_.Reset();
    output_cache_.Reset();
    orders_.Clear();
    exchange_.Clear();
    Trace(kRead, text::FormatW(u"ReadPreviousState [m_dwLastMsgId=%lu]", 0UL));
    try {
        const std::u16string date = time::TodayYyyyMmDd();
        if (!EnsureLogDirectory(settings_.log_directory)) {
            const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(errno));
            Error(hr, kRead, u"CreateDirectory error.");
            return hr;
        }
        const std::string path = TraderLogPath(settings_.log_directory, scheduler_, date);
        auto reporter = quillion::MakeStoreReporter([this](quillion::StoreSeverity severity,
                                                           std::string_view text) {
            const Severity level = severity == quillion::StoreSeverity::trace     ? TRACE_SEVERITY
                                   : severity == quillion::StoreSeverity::warning ? WARNING_SEVERITY
                                                                                  : ERROR_SEVERITY;
            Report(level, level == TRACE_SEVERITY ? 0 : E_FAIL, kRead, text::Widen(text));
        });
        log_ = OpenTraderLog(path, static_cast<std::uint32_t>(settings_.data_log_mb * kMegabyte),
                             reporter);
        // What the records' checks trace is not traced while they are restored.
        struct Restoring {
            Restoring() { restoring_ = true; }
            ~Restoring() { restoring_ = false; }
            Restoring(const Restoring&) = delete;
            Restoring& operator=(const Restoring&) = delete;
        };
        std::vector<LogField> fields; // of each record in turn
        for (auto it = log_->begin(); it != log_->end(); ++it) {
            if (StopAsked()) {
                Trace(kRead, u"ReadPreviousState stopped: the trader is terminated.");
                return E_ABORT;
            }
            TraderLogRecord stored = *it;
            if (stored.kind == static_cast<std::uint32_t>(LogKind::filler))
                continue;
            if (stored.kind != static_cast<std::uint32_t>(LogKind::input) &&
                stored.kind != static_cast<std::uint32_t>(LogKind::output)) {
                Error(E_FAIL, kRead, text::FormatW(u"Unknown message in log: %S", stored.text));
                continue;
            }
            fields.clear();
            if (!ParseLogText(stored.text, fields) || stored.text.size() < kMinParsed) {
                // A damaged record ends what can be trusted; the session goes on from the
                // last good one.
                Report(WARNING_SEVERITY, E_FAIL, kRead,
                       text::FormatW(u"The trader log holds a damaged record at %u; it is read "
                                     u"up to the record before it.",
                                     it.Position()));
                break;
            }
            const Restoring restoring;
            RestoreRecord(stored, it.Position(), fields);
        }
        TakeUpKeptNumbers();
    } catch (const std::exception& e) {
        Error(DISP_E_EXCEPTION, kRead, text::Widen(e.what()));
        Error(DISP_E_EXCEPTION, kRead, u"Exception error.");
        return DISP_E_EXCEPTION;
    }
    Trace(kRead, text::FormatW(u"ReadPreviousState End ... [LastIn=%u, LastOut=%u]",
                               static_cast<std::uint32_t>(last_in_),
                               static_cast<std::uint32_t>(last_out_)));
    return S_OK;
}

} // namespace mvr::trader
