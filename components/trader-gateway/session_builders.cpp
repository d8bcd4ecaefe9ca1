// The session messages the trader sends its FIX client, and the INIT and TERM messages
// for its host. Each leaves through the session queue; the worker gives it its header.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/session_timing.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

namespace mvr::trader {
namespace {

// Queued (the builders' "1").
constexpr HRESULT kQueued = 1;
// The TestReqID that every TestRequest built by FixTestRequest carries, whatever the session.
constexpr std::u16string_view kTestReqId = u"ZARIX";
// The EncryptMethod written into every Logon the trader sends.
constexpr std::u16string_view kEncryptMethod = u"0";

// Reads field `id` as text. With a null message, hr is S_FALSE. A value comes back only when the
// read returns exactly S_OK with a BSTR, and it is cut at its first NUL, so a BSTR holding "12\0x"
// gives "12". hr keeps the read's result even when nothing is returned, so a caller can tell a
// failed read from a missing field.
std::optional<std::u16string> ValueOf(ISMessage* message, FieldID id, HRESULT& hr) {
    Variant v;
    hr = message ? message->GetValueByID(id, &v) : S_FALSE;
    if (hr != S_OK || v.vt != VT_BSTR)
        return std::nullopt;
    const auto view = BstrView(v.bstrVal);
    return std::u16string(view.substr(0, view.find(u'\0')));
}

} // namespace

// Starts an output record with a new server-side message of `type`. On failure it logs under
// `name` and returns E_FAIL, and each caller returns that before adding fields. Unlike
// MVRInitTerm, it sets no header fields.
HRESULT CKOV5_Trader::BuildSession(MessageType type, std::u16string_view name, Record& record) {
    record.kind = RecordKind::output;
    record.type = type;
    record.message = MakeMessage(type, SERVER_SIDE, name);
    if (!record.message) {
        Error(E_FAIL, name, u"ISMessage::CoCreateInstance error.");
        return E_FAIL;
    }
    return S_OK;
}

// Answers the client's Logon. A failed read of its HeartBtInt ends the answer, while a missing or
// non-text value leaves `seconds` empty for PlanHeartbeat to settle together with
// settings_.timeout_ms. Returns kQueued once the Logon is pushed.
HRESULT CKOV5_Trader::FixLogon(Record& client) {
    Trace(u"FixLogon", u"FixLogon Start ...");
    HRESULT hr = S_OK;
    const auto value = ValueOf(client.message.Get(), HeartBtInt, hr);
    if (FAILED(hr)) {
        Error(hr, u"FixLogon", u"ISMessage::GetValueByID(HeartBtInt) error.");
        return hr;
    }
    std::optional<std::uint64_t> seconds;
    if (value) {
        const std::int64_t n = LeadingNumber(*value);
        // Any negative LeadingNumber result counts as 0 seconds, so PlanHeartbeat never sees a
        // value below zero.
        seconds = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    const HeartbeatPlan plan = PlanHeartbeat(seconds, settings_.timeout_ms);
    Record logon;
    if (const HRESULT built = BuildSession(LOGON_MESSAGE_TYPE, u"Logon", logon); FAILED(built))
        return built;
    if (FAILED(hr = AppendField(logon.message.Get(), msgType, u"MsgType", u"A"))) {
        Error(hr, u"FixLogon", u"ISMessage::SetField(MsgType) error.");
        return hr;
    }
    if (FAILED(hr = AppendField(logon.message.Get(), HeartBtInt, u"HeartBtInt",
                                text::FormatW(u"%u", plan.announced_seconds)))) {
        Error(hr, u"FixLogon", u"ISMessage::SetField(HeartBtInt) error.");
        return hr;
    }
    if (FAILED(hr = AppendField(logon.message.Get(), EncryptMethod, u"EncryptMethod",
                                kEncryptMethod))) {
        Error(hr, u"FixLogon", u"ISMessage::SetField(98) error.");
        return hr;
    }
    // The interval is kept only after every field has been added, so a failed build leaves the
    // previous heartbeat_ticks_ in force. The announced seconds and the kept ticks both come from
    // the same plan.
    heartbeat_ticks_ = plan.kept_ticks;
    PushSession(std::move(logon));
    Trace(u"FixLogon", u"FixLogon End ...");
    return kQueued;
}

HRESULT CKOV5_Trader::FixLogout(Record& client) {
    Trace(u"FixLogout", u"FixLogout Start ...");
    // The session's last word: the client hears first of its messages still waiting for the
    // gateway, each refused.
    RefuseWaiting(Unsent::ended);
    // RefuseWaiting has already run at this point, so the waiting messages stay refused even if
    // building the Logout fails.
    Record logout;
    if (const HRESULT hr = BuildSession(LOGOUT_MESSAGE_TYPE, u"Logout", logout); FAILED(hr))
        return hr;
    // A field without a value is one no client takes: an empty text is left out.
    if (client.has_reject_text && !client.reject_text.empty()) {
        if (const HRESULT hr = AppendField(logout.message.Get(), Text, u"Text", client.reject_text);
            FAILED(hr)) {
            Error(hr, u"FixLogout", u"ISMessage::SetField(Text) error.");
            return hr;
        }
    }
    PushSession(std::move(logout));
    Trace(u"FixLogout", u"FixLogout End ...");
    return kQueued;
}

// Answers with a Heartbeat. The client's TestReqID is held in reject_text and is echoed whenever
// has_reject_text is set, even when it is empty; the trace shows **N/A** for an empty or absent
// one. A Record with nothing set, as MVRTimeoutTasks passes, gives a bare Heartbeat. Returns S_OK
// once pushed.
HRESULT CKOV5_Trader::FixHeartbeat(Record& client) {
    Trace(u"FixHeartbeat", text::FormatW(u"Start (TestReqID=%s)...",
                                         client.has_reject_text && !client.reject_text.empty()
                                             ? client.reject_text
                                             : std::u16string(u"**N/A**")));
    Record heartbeat;
    if (const HRESULT hr = BuildSession(HEARTBEAT_MESSAGE_TYPE, u"Heartbeat", heartbeat);
        FAILED(hr))
        return hr;
    if (client.has_reject_text) {
        if (const HRESULT hr =
                AppendField(heartbeat.message.Get(), TestReqID, u"TestReqID", client.reject_text);
            FAILED(hr)) {
            Error(hr, u"FixHeartbeat", u"ISMessage::SetField(TestReqID) error.");
            return hr;
        }
    }
    PushSession(std::move(heartbeat));
    Trace(u"FixHeartbeat", u"End ...");
    return S_OK;
}

// Sends a TestRequest carrying kTestReqId; MVRTimeoutTasks calls it once the client has been
// silent for its interval plus the grace period.
HRESULT CKOV5_Trader::FixTestRequest() {
    Trace(u"FixTestRequest", u"FixTestRequest Start ...");
    Record request;
    if (const HRESULT hr = BuildSession(TEST_REQUEST_MESSAGE_TYPE, u"TestRequest", request);
        FAILED(hr))
        return hr;
    if (const HRESULT hr = AppendField(request.message.Get(), TestReqID, u"TestReqID", kTestReqId);
        FAILED(hr)) {
        Error(hr, u"FixTestRequest", u"ISMessage::SetField(TestReqID) error.");
        return hr;
    }
    PushSession(std::move(request));
    Trace(u"FixTestRequest", u"FixTestRequest End ...");
    return kQueued;
}

// Builds a SequenceReset numbered `seq` with NewSeqNo `new_seq`. In MVRResend, if 5 to 7 are not
// resendable and 8 is, seq 5 and new_seq 8 tell the client to take 8 next.
HRESULT CKOV5_Trader::FixFillGap(std::uint32_t seq, std::uint32_t new_seq, bool gap_fill) {
    Trace(u"FixFillGap", u"FixFillGap Start ...");
    Record reset;
    if (const HRESULT hr = BuildSession(SEQUENCE_RESET_MESSAGE_TYPE, u"SequenceReset", reset);
        FAILED(hr))
        return hr;
    if (const HRESULT hr =
            AppendField(reset.message.Get(), GapFillFlag, u"", gap_fill ? u"Y" : u"N");
        FAILED(hr)) {
        Error(hr, u"FixFillGap", u"ISMessage::SetField(GapFillFlag) error.");
        return hr;
    }
    if (const HRESULT hr =
            AppendField(reset.message.Get(), NewSeqNo, u"NewSeqNo", text::FormatW(u"%u", new_seq));
        FAILED(hr)) {
        Error(hr, u"FixFillGap", u"ISMessage::SetField(NewSeqNo) error.");
        return hr;
    }
    // The reset keeps the number it was given rather than a fresh one, and is flagged no_relog, as
    // ResendOne's records are, and poss_dup.
    reset.seq = seq;
    reset.no_relog = true;
    reset.poss_dup = true;
    PushSession(std::move(reset));
    Trace(u"FixFillGap", u"FixFillGap End ...");
    return kQueued;
}

// Asks the client for messages `begin` through `end`. AskForGap passes 0 as the end, which asks
// for everything from `begin` on, the same way MVRResend reads an EndSeqNo of 0.
HRESULT CKOV5_Trader::FixResend(std::uint32_t begin, std::uint32_t end) {
    Trace(u"FixResend", u"FixResend Start ...");
    Record resend;
    if (const HRESULT hr = BuildSession(RESEND_REQUEST_MESSAGE_TYPE, u"Resend", resend); FAILED(hr))
        return hr;
    // Both numbers are added in one loop; the first failed append ends the build with its HRESULT.
    for (const auto& [id, name, value] :
         {std::tuple{BeginSeqNo, u"BeginSeqNo", begin}, std::tuple{EndSeqNo, u"EndSeqNo", end}}) {
        if (const HRESULT hr =
                AppendField(resend.message.Get(), id, name, text::FormatW(u"%u", value));
            FAILED(hr)) {
            Error(hr, u"FixResend", u"");
            return hr;
        }
    }
    PushSession(std::move(resend));
    Trace(u"FixResend", u"FixResend End ...");
    return kQueued;
}

// Builds a session Reject of the client's message. RefSeqNum is always the client's seq, and
// RefusedNumber in send_fate reads it back from the logged Reject. RefTagID, SessionRejectReason
// and Text are added only when value, reject_reason or a non-empty reject text is set.
HRESULT CKOV5_Trader::FixReject(Record& client) {
    Trace(u"FixReject", u"FixReject Start ...");
    Record reject;
    if (const HRESULT hr = BuildSession(REJECT_MESSAGE_TYPE, u"Reject", reject); FAILED(hr))
        return hr;
    ISMessage* m = reject.message.Get();
    if (const HRESULT hr =
            AppendField(m, RefSeqNum, u"RefSeqNum", text::FormatW(u"%u", client.seq));
        FAILED(hr)) {
        Error(hr, u"FixReject", u"ISMessage::SetField(RefSeqNum) error.");
        return hr;
    }
    if (client.value != 0) {
        if (const HRESULT hr = AppendField(m, RefTagID, u"RefTagID",
                                           text::FormatW(u"%d", static_cast<int>(client.value)));
            FAILED(hr)) {
            Error(hr, u"FixReject", u"ISMessage::SetField(RefTagID) error.");
            return hr;
        }
    }
    if (client.reject_reason != 0) {
        if (const HRESULT hr =
                AppendField(m, SessionRejectReason, u"SessionRejectReason",
                            text::FormatW(u"%u", static_cast<unsigned>(client.reject_reason)));
            FAILED(hr)) {
            Error(hr, u"FixReject", u"ISMessage::SetField(SessionRejectReason) error.");
            return hr;
        }
    }
    if (client.has_reject_text && !client.reject_text.empty()) {
        if (const HRESULT hr = AppendField(m, Text, u"Text", client.reject_text); FAILED(hr)) {
            Error(hr, u"FixReject", u"ISMessage::SetField(Text) error.");
            return hr;
        }
    }
    // With time_in_force_session_rejects set, the client's TimeInForce is copied into the Reject
    // if it reads as text. If the read or the append fails, the Reject goes out without it.
    HRESULT read = S_OK;
    if (settings_.time_in_force_session_rejects) {
        if (const auto tif = ValueOf(client.message.Get(), TimeInForce, read))
            AppendField(m, TimeInForce, u"TimeInForce", *tif);
    }
    PushSession(std::move(reject));
    Trace(u"FixReject", u"FixReject End ...");
    return kQueued;
}

// Builds the host's INIT or TERM message as a control record and sets its header here. Instead of
// queuing the message, it hands it to `out`, which is left untouched on any failure.
HRESULT CKOV5_Trader::MVRInitTerm(MessageType type, OwnedMessage& out) {
    Trace(u"MVRInitTerm", u"MVRInitTerm Start ...");
    Record control;
    control.kind = RecordKind::control;
    control.type = type;
    control.message = MakeMessage(type, SERVER_SIDE, u"Init/Term");
    if (!control.message) {
        Error(E_FAIL, u"MVRInitTerm", u"ISMessage::CoCreateInstance error.");
        return E_FAIL;
    }
    if (const HRESULT hr = SetHeaderFields(control); FAILED(hr)) {
        Error(hr, u"MVRInitTerm", u"SetHeaderFields error");
        return hr;
    }
    out = std::move(control.message);
    Trace(u"MVRInitTerm", u"MVRInitTerm End ...");
    return S_OK;
}

} // namespace mvr::trader
