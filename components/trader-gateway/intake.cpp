// The client's messages as the host hands them over: each becomes an input record, is
// checked, stamped, logged and dispatched by its type.
#include "components/codec-fix/repeating_groups.h"
#include "components/trader-gateway/application_check.h"
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/field_values.h"
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/text_width_check.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "interfaces/message_kinds.h"
#include "interfaces/message_route.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

#include <algorithm>
#include <span>
#include <vector>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kNewMessages = u"NewMessages";
constexpr std::u16string_view kProcess = u"ProcessNewMessage";
constexpr std::u16string_view kNewOrder = u"MVRNewOrder";
// SessionRejectReason of a message with a tag twice outside a repeating group.
constexpr std::uint32_t kTagRepeated = 13;
// The report of client messages a Logon skips without asking for them.
constexpr HRESULT kSkippedOnLogon = kSequenceGap;
// How long a call of NewMessages waits for the one before it, which calls no gateway. A call
// that finds the gateway queue full waits for room as long as the gateway takes messages, and
// once it has taken nothing for kGatewayWait, only until what waits is refused: only a stuck
// call makes the next one give up.
constexpr auto kIntakeWait = std::chrono::minutes(2);

// S_OK with the text, S_FALSE when absent, or the failure.
HRESULT ReadText(ISMessage* message, FieldID id, std::u16string& out) {
    Variant v;
    const HRESULT hr = message->GetValueByID(id, &v);
    if (hr == S_OK) {
        const auto view = v.vt == VT_BSTR ? BstrView(v.bstrVal) : std::u16string_view();
        out.assign(view.substr(0, view.find(u'\0')));
    }
    return hr;
}

bool StartsWithY(std::u16string_view text) {
    return !text.empty() && text[0] == u'Y';
}

std::uint32_t AsSequence(std::int64_t n) {
    return n < 0 || n > 0xFFFFFFFFLL ? 0 : static_cast<std::uint32_t>(n);
}

} // namespace

HRESULT CKOV5_Trader::NewMessages(LONG count, ISMessage** messages) {
    if (count < 1 || !messages)
        return E_INVALIDARG;
    // A client's message came through the host: the answer can go back the same way.
    HostRoutes();
    // One client message at a time: the session numbers and the order cache assume it.
    std::unique_lock intake(intake_mutex_, std::defer_lock);
    if (!intake.try_lock_for(kIntakeWait)) {
        for (LONG j = 0; j < count; ++j)
            OwnedMessage dropped = FromHost(messages[j]);
        Error(RPC_E_TIMEOUT, kNewMessages, u"The previous call is still running; not handled.");
        return RPC_E_TIMEOUT;
    }
    for (LONG i = 0; i < count; ++i) {
        HRESULT hr = S_OK;
        try {
            hr = TakeMessage(messages[i]);
        } catch (...) {
            Error(DISP_E_EXCEPTION, u"NewMessage", u"Exception error.");
            hr = DISP_E_EXCEPTION;
        }
        if (FAILED(hr)) {
            // The messages after a failed one are not handled, but they are ours to end.
            for (LONG j = i + 1; j < count; ++j)
                OwnedMessage dropped = FromHost(messages[j]);
            if (i + 1 < count)
                Error(hr, kNewMessages,
                      text::FormatW(u"%d message(s) after a failed one are not handled.",
                                    static_cast<int>(count - i - 1)));
            return hr;
        }
    }
    return S_OK;
}

OwnedMessage CKOV5_Trader::FromHost(ISMessage* message) const {
    if (!message || AddressedToTrader(message, settings_.comp_id))
        return OwnedMessage(message);
    return OwnedMessage::Borrowed(message);
}

HRESULT CKOV5_Trader::TakeMessage(ISMessage* message) {
    Record record;
    record.kind = RecordKind::input;
    record.message = FromHost(message);
    if (!message) {
        Error(E_POINTER, kNewMessages, u"ISMessage::get_Type() error.");
        return E_POINTER;
    }
    if (const HRESULT hr = message->get_Type(&record.type); FAILED(hr)) {
        Error(hr, kNewMessages, u"ISMessage::get_Type() error.");
        return hr;
    }
    std::u16string text;
    if (const HRESULT hr = ReadText(message, MsgSeqNum, text); hr != S_OK) {
        ClientReport(ERROR_SEVERITY, FAILED(hr) ? hr : E_FAIL, kNewMessages,
                     u"ISMessage::GetValueByID(MsgSeqNum) error.", "fields");
        return FAILED(hr) ? hr : E_FAIL;
    }
    record.claimed_seq = LeadingNumber(text);
    record.seq = AsSequence(record.claimed_seq);
    record.poss_dup = ReadText(message, PossDupFlag, text) == S_OK && StartsWithY(text);
    if (ReadText(message, ClOrdID, text) == S_OK)
        record.order_id = text;
    record.created = record.transmitted = Now();
    HRESULT stamp = ReadText(message, TransactTime, text);
    if (stamp != S_OK)
        stamp = ReadText(message, SendingTime, text);
    if (stamp == S_OK)
        if (const auto when = ParseUtcStamp(text))
            record.created = *when;
    bool rejected = false;
    if (record.type == SEQUENCE_RESET_MESSAGE_TYPE) {
        const HRESULT flag = ReadText(message, GapFillFlag, text);
        if (FAILED(flag)) {
            ClientReport(ERROR_SEVERITY, flag, kNewMessages,
                         u"ISMessage::GetValueByID(GapFillFlag) error.", "fields");
            record.value = GapFillFlag;
            record.SetRejectText(u"GapFillFlag error.");
            rejected = true;
        } else {
            record.gap_fill = flag == S_OK && !text.empty() && text[0] != u'N';
            const HRESULT next = ReadText(message, NewSeqNo, text);
            if (next != S_OK) {
                ClientReport(ERROR_SEVERITY, FAILED(next) ? next : E_FAIL, kNewMessages,
                             u"ISMessage::GetValueByID(NewSeqNo) error.", "fields");
                record.value = NewSeqNo;
                record.SetRejectText(u"NewSeqNo error.");
                rejected = true;
            } else {
                record.claimed_new_seq = LeadingNumber(text);
                record.value = AsSequence(record.claimed_new_seq);
            }
        }
    }
    // A Logon comes on a new connection: a refused Logon's session before it is over without a
    // word, for its Logout must not reach this connection before its answer.
    const bool logon = record.type == LOGON_MESSAGE_TYPE;
    if (logon)
        EndOpen([](bool refusing) { return refusing; });
    if (rejected)
        FixReject(record);
    else
        ProcessNewMessage(record);
    // A refused Logon's Logout follows the client's next message, once that is dealt with:
    // what it asked for again goes before it.
    if (!logon)
        SayRefusal();
    return S_OK; // the record ends the message when it is ours
}

HRESULT CKOV5_Trader::ProcessNewMessage(Record& record) {
    try {
        Trace(kProcess, u"ProcessNewMessage Start ...");
        if (const HRESULT hr = ValidateFixInputMessage(record); hr != S_OK)
            return hr;
        std::vector<MessageField> fields;
        const long repeated = RepeatedTag(record, fields);
        // A Logon or SequenceReset with a tag twice takes no effect at all: neither is logged.
        if (repeated != 0 &&
            (record.type == LOGON_MESSAGE_TYPE || record.type == SEQUENCE_RESET_MESSAGE_TYPE))
            return RefuseRepeatedTag(record, repeated);
        // The expected number before this message is logged: a gap it opens is asked for.
        const std::uint32_t noted_last_in = last_in_;
        AppendField(record.message.Get(), ZarixMsgDate, u"ZarixMsgDate", UtcStamp(Now()));
        if (const HRESULT hr = LogMessage(record); FAILED(hr)) {
            Fatal(hr, u"KOV5_Trader. Cannot use the log!");
            return hr;
        }
        bool waiting = settings_.wait_second_message != 0 && State() == kNotSynchronised;
        HRESULT result = S_OK;
        if (repeated != 0)
            result = RefuseRepeatedTag(record, repeated);
        else
            switch (record.type) {
            case LOGON_MESSAGE_TYPE:
                // Registered and answered in turn with what the client sent for the gateway.
                result = QueueLogon(record, noted_last_in);
                waiting = false;
                break;
            case LOGOUT_MESSAGE_TYPE:
                result = MVRUnregister(record, true, false);
                break;
            case HEARTBEAT_MESSAGE_TYPE:
            case TEST_REQUEST_MESSAGE_TYPE:
                result = MVRHeartbeat(record);
                break;
            case RESEND_REQUEST_MESSAGE_TYPE:
                result = MVRResend(record);
                if (SUCCEEDED(result) && record.validation == kSequenceGap &&
                    noted_last_in + 1 < record.seq)
                    result = AskForGap(noted_last_in + 1);
                break;
            default:
                result = IsForGateway(record.type) ? ApplicationBranch(record, fields)
                                                   : RefuseUnsupported(record);
                break;
            }
        if (waiting)
            QueueRelease();
        Trace(kProcess, u"ProcessNewMessage Ends ...");
        return result;
    } catch (...) {
        state_ = kError;
        Error(DISP_E_EXCEPTION, kProcess, u"Exception error.");
        if (hook_)
            hook_->FatalError(DISP_E_EXCEPTION, Bstr(kModule).Get());
        return DISP_E_EXCEPTION;
    }
}

long CKOV5_Trader::RepeatedTag(const Record& record, std::vector<MessageField>& fields) const {
    if (FAILED(ReadAllFields(record.message.Get(), fields)))
        return 0; // read again, and reported, where it matters
    std::vector<long> tags(fields.size());
    std::ranges::transform(fields, tags.begin(), &MessageField::tag);
    return fix::FindRepeatedTag(tags);
}

HRESULT CKOV5_Trader::RefuseRepeatedTag(Record& record, long tag) {
    Trace(kProcess, text::FormatW(u"Tag <%d> appears more than once; the message is refused.",
                                  static_cast<int>(tag)));
    record.value = static_cast<std::uint32_t>(tag);
    record.reject_reason = kTagRepeated;
    record.SetRejectText(u"Tag appears more than once");
    return record.type == LOGON_MESSAGE_TYPE ? FixLogout(record) : FixReject(record);
}

// On the gateway thread.
HRESULT CKOV5_Trader::LogonBranch(Record& record, std::uint32_t noted_last_in) {
    if (!settings_.auto_connect) {
        Record fresh;
        MVRUnregister(fresh, false, true);
    }
    HRESULT result = MVRRegister(record, true);
    if (FAILED(result))
        return RefuseLogon(record);
    if (record.validation == kSequenceGap && noted_last_in + 1 < record.seq) {
        Trace(kProcess, text::FormatW(u"Resend in Logon. InputOffset: %lu, LastIn: %lu, "
                                      u"MsgSeqNo: %lu, From: %d",
                                      static_cast<unsigned long>(input_offset_),
                                      static_cast<unsigned long>(noted_last_in),
                                      static_cast<unsigned long>(record.seq),
                                      static_cast<int>(noted_last_in + 1)));
        if (settings_.send_resend_on_logon)
            result = AskForGap(noted_last_in + 1);
        else
            ClientReport(
                ERROR_SEVERITY, kSkippedOnLogon, kProcess,
                text::FormatW(u"The Logon's MsgSeqNum %lu is above the expected %lu: messages "
                              u"%lu to %lu are not asked for again (SendResendOnLogon is 0).",
                              static_cast<unsigned long>(record.seq),
                              static_cast<unsigned long>(noted_last_in + 1),
                              static_cast<unsigned long>(noted_last_in + 1),
                              static_cast<unsigned long>(record.seq - 1)),
                "logon-gap");
    }
    if (FAILED(result)) {
        PushControl(INIT_MESSAGE_TYPE);
        return S_OK;
    }
    if (settings_.wait_second_message)
        return result;
    Synchronise();
    return result;
}

HRESULT CKOV5_Trader::ApplicationBranch(Record& record, std::span<const MessageField> fields) {
    if (State() == kLoggedOn) {
        const std::lock_guard lock(state_mutex_);
        if (State() == kLoggedOn)
            state_ = kApplicationFlow;
    }
    auto refusal =
        CheckApplicationMessage(record.message.Get(), record.type, settings_.drop_copy != 0);
    if (!refusal)
        refusal = CheckFieldValues(fields, record.type);
    if (!refusal)
        refusal = CheckTextWidths(fields);
    if (refusal) {
        record.value = refusal->tag;
        record.reject_reason = refusal->reason;
        record.SetRejectText(refusal->text);
        FixReject(record);
        Trace(kProcess, u"ProcessNewMessage Failed and Ends ...");
        return S_OK;
    }
    // The gateway thread sends it in its turn; the client's session goes on meanwhile.
    return QueueForGateway(record);
}

// On the gateway thread.
HRESULT CKOV5_Trader::SendToGateway(Record& record) {
    Bstr formatted;
    HRESULT hr =
        codec_ ? codec_->Format(record.message.Get(), CLIENT_SIDE, formatted.Put()) : E_FAIL;
    if (FAILED(hr) || formatted.View().empty()) {
        constexpr std::u16string_view kFormatError = u"Format error. Cannot create MVR message.";
        NotSent(record, kFormatError);
        return RejectToClient(FAILED(hr) ? hr : E_FAIL, kProcess, kFormatError, record, 0, S_OK);
    }
    const std::u16string_view text = formatted.View();
    Trace(kProcess, text);
    SentMessage sent;
    std::u16string error;
    MarkCallBegun(record);
    {
        const std::lock_guard link(link_mutex_);
        hr = link_ ? link_->Send(text, record.created, sent, error) : E_FAIL;
    }
    if (SUCCEEDED(hr))
        Trace(kProcess,
              text::FormatW(u"([in]%s,[out]%u,[out]%u)", std::u16string(text).c_str(),
                            static_cast<unsigned>(sent.id), static_cast<unsigned>(sent.reference)));
    return SettleSend(record, hr, sent, error);
}

void CKOV5_Trader::NotSent(const Record& record, std::u16string_view why) {
    if (IsOrder(record.type))
        orders_.NotSent(record.order_id, why);
}

HRESULT CKOV5_Trader::RejectToClient(HRESULT code, std::u16string_view function,
                                     std::u16string_view text, Record& record, std::uint32_t tag,
                                     HRESULT result) {
    ClientReport(ERROR_SEVERITY, code, function, text, "refused", text);
    record.value = tag;
    record.SetRejectText(text);
    const HRESULT hr = FixReject(record);
    return FAILED(hr) ? hr : result;
}

} // namespace mvr::trader
