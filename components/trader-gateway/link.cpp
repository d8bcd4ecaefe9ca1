// The gateway link as the FIX session uses it: registration when the client logs on,
// release, and the check of the link while the worker is idle.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/session_timing.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

namespace mvr::trader {
namespace {

constexpr HRESULT kCommsDown = static_cast<HRESULT>(0x8004250A);
constexpr std::u16string_view kCommsText = u"Problem with connection (MVR -> COMMS).";
constexpr std::u16string_view kNoLinkText = u"MVR Connection error.";

std::uint32_t Decimal(const std::u16string& text) {
    std::uint32_t n = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            break;
        n = n * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    return n;
}

} // namespace

LinkSetup CKOV5_Trader::MakeLinkSetup() const {
    LinkSetup setup;
    setup.server = settings_.server;
    setup.real_user = real_user_;
    setup.real_domain = real_domain_;
    setup.machine = machine_label_;
    setup.use_admin = settings_.use_admin != 0;
    setup.use_broker = settings_.drop_copy == 0;
    setup.broker = {settings_.user_name.empty() ? real_user_ : settings_.user_name,
                    settings_.user_password,
                    settings_.user_domain.empty() ? real_domain_ : settings_.user_domain};
    setup.admin = {settings_.admin_name.empty() ? real_user_ : settings_.admin_name,
                   settings_.admin_password,
                   settings_.admin_domain.empty() ? real_domain_ : settings_.admin_domain};
    setup.connection = static_cast<std::int16_t>(settings_.connection_id);
    return setup;
}

void CKOV5_Trader::ApplyLogonSequence(Record& record) {
    ISMessage* m = record.message.Get();
    if (!m)
        return;
    if (const auto id = ReadField(m, LastMVRMsgID))
        last_secondary_order_id_ = Decimal(*id);
    const auto sent = ReadField(m, LastMsgSeqNumSend);
    if (!sent)
        return;
    const std::uint32_t last_sent = Decimal(*sent);
    const std::uint32_t seq = Decimal(ReadField(m, MsgSeqNum).value_or(u""));
    if (!apply_logon_sequence_.exchange(false) || last_sent == 0)
        return;
    {
        // The client's count continues the numbering, but never below a number already
        // given: that one is in the log and the output cache, and the client has it.
        const std::lock_guard lock(delivery_mutex_);
        const std::uint32_t index = last_out_;
        if (std::uint64_t{last_sent} > std::uint64_t{output_offset_} + index)
            output_offset_ = last_sent - index;
    }
    if (seq != 0) {
        // The Logon is the first message of the client's count and is logged already, so it
        // stays the last one taken; the input cache starts again with it at place 1.
        input_offset_ = seq - 1;
        input_cache_.Reset();
        if (!record.log_text.empty())
            CacheInput(record, false);
        RaiseLastIn(seq);
    }
}

std::shared_ptr<ReplayGate> CKOV5_Trader::CatchUpGate() const {
    const std::lock_guard lock(catch_up_mutex_);
    return catch_up_;
}

void CKOV5_Trader::SetCatchUpGate(std::shared_ptr<ReplayGate> gate) {
    const std::lock_guard lock(catch_up_mutex_);
    catch_up_ = std::move(gate);
}

// Called with the link lock held.
HRESULT CKOV5_Trader::RecoverState(Record& record) {
    Trace(u"RecoverState", u"RecoverState Start ...");
    std::u16string error;
    std::int32_t user_id = 0;
    HRESULT hr = link_ ? link_->Register(MakeLinkSetup(), user_id, error) : E_FAIL;
    if (FAILED(hr)) {
        Error(hr, u"RecoverState", u"Broker's Register error");
        record.SetRejectText(error);
        return hr;
    }
    user_id_ = user_id;
    registered_at_ = std::chrono::steady_clock::now();
    SetCatchUpGate(link_->CatchUp());
    // The client's Logon carries the id the gateway gave the broker registration.
    if (record.message && settings_.drop_copy == 0)
        AppendField(record.message.Get(), ZarixUserID, u"ZarixUserID",
                    text::FormatW(u"%d", static_cast<int>(user_id)));
    std::vector<LostMessage> lost;
    hr = link_->LostMessages(static_cast<std::int16_t>(settings_.connection_id), last_msg_id_, lost,
                             error);
    if (hr != S_OK) {
        Trace(u"RecoverState", text::FormatW(u"GetLostMessages Problem. <0x%x>, m_dwLastMsgId: %d",
                                             hr, static_cast<int>(last_msg_id_)));
        Error(hr, u"RecoverState", u"GetLostMessages() error.");
        if (FAILED(hr)) {
            // What was missed stays to be fetched: the catch-up is open until it is.
            if (!error.empty())
                record.SetRejectText(error);
            return hr;
        }
    }
    // What was replayed waits in the link's catch-up: the worker delivers it in id order, a
    // few at a time, and orders wait for it.
    Trace(u"RecoverState", u"RecoverState End ...");
    return hr;
}

HRESULT CKOV5_Trader::ConnectionState(std::u16string& error) {
    if (!link_ || !link_->Present())
        return E_FAIL;
    return link_->IsConnectionOK(static_cast<std::int16_t>(settings_.connection_id), error);
}

// A client's Logon that fails here is refused by the caller (RefuseLogon), with the reason in
// the record's reject text.
HRESULT CKOV5_Trader::MVRRegister(Record& record, bool answer_client) {
    Trace(u"MVRRegister", u"MVRRegister Start ...");
    const std::lock_guard lock(link_mutex_);
    HRESULT result = S_OK;
    // The Logon's numbering counted already, as the host's thread took it.
    if (!settings_.auto_connect || !answer_client)
        result = RecoverState(record);
    const HRESULT recovered = result;
    if ((FAILED(result) || !link_ || !link_->Present()) && answer_client) {
        if (SUCCEEDED(result))
            result = E_FAIL;
        // The gateway's own reason, when it gave one, tells the client more.
        if (!record.has_reject_text)
            record.SetRejectText(kNoLinkText);
        record.value = static_cast<std::uint32_t>(-1);
        Trace(u"MVRRegister", u"MVRRegister End ...");
        return result;
    }
    std::u16string error;
    result = ConnectionState(error);
    // A check without a description of its own keeps the registration's reason.
    if (FAILED(result) && (!error.empty() || !record.has_reject_text))
        record.SetRejectText(error);
    if (result == kCommsDown)
        Report(WARNING_SEVERITY, kCommsDown, u"MVRRegister", kCommsText);
    else if (FAILED(result))
        Error(result, u"MVRRegister", record.reject_text);
    if (SUCCEEDED(result) && answer_client)
        result = AnswerLogon(record);
    // A link that stands does not make good what its registration could not fetch.
    if (SUCCEEDED(result) && FAILED(recovered))
        result = recovered;
    Trace(u"MVRRegister", u"MVRRegister End ...");
    return result;
}

HRESULT CKOV5_Trader::AnswerLogon(Record& record) {
    // Queued and marked under one lock: the client's Logout, however quick, finds the session
    // open, and is answered.
    const std::lock_guard lock(state_mutex_);
    const HRESULT result = FixLogon(record);
    logon_answered_ = SUCCEEDED(result);
    refusing_.reset();
    if (logon_answered_)
        ++sessions_opened_;
    return result;
}

HRESULT CKOV5_Trader::ReleaseLink(Record& record) {
    const std::lock_guard lock(link_mutex_);
    std::u16string error;
    HRESULT result = S_OK;
    if (link_ && FAILED(result = link_->Unregister(error))) {
        Trace(u"MVRUnregister", u"Unregister on Broker Failed!!");
        if (!record.has_reject_text)
            record.SetRejectText(error);
        Error(result, u"MVRUnregister", error);
    }
    return result;
}

HRESULT CKOV5_Trader::MVRUnregister(Record& record, bool answer_client, bool release_link) {
    Trace(u"MVRUnregister", u"Start ...");
    HRESULT result = S_OK;
    const LONG state = State();
    if (release_link || state == kTerminated || state == kError)
        result = ReleaseLink(record);
    // Decided under the state lock: a session another path ended has had its last word, and
    // a trader in error stays so, for the host to restart it. A refused Logon's session is
    // answered with its reason.
    if (const Ended ended = EndLiveState(); ended.ended && answer_client) {
        if (ended.refusal && !record.has_reject_text)
            record.SetRejectText(*ended.refusal);
        FixLogout(record);
    }
    Trace(u"MVRUnregister", u"End ...");
    return result;
}

HRESULT CKOV5_Trader::RefuseLogon(Record& record) {
    // A Logout alone would be taken by the client's engine as the number it expects next, so
    // a client that missed messages before it would skip one of them for good at every
    // refused Logon. Answered as a Logon, the client sees the gap and asks for what it missed
    // first; a TestRequest has it speak at once when it missed nothing. Its first word is dealt
    // with as in any session, then the Logout says why (SayRefusal).
    // What the client sends after the answer is refused as it comes, never sent.
    gateway_.EndSession();
    bool answered = false;
    {
        // Held while the answer is queued: the client's reply, however quick, finds the
        // session refusing.
        const std::lock_guard lock(state_mutex_);
        answered = SUCCEEDED(FixLogon(record)) && SUCCEEDED(FixTestRequest());
        logon_answered_ = answered;
        refusing_.reset();
        if (answered) {
            refusing_ = record.has_reject_text ? record.reject_text : std::u16string();
            ++sessions_opened_;
            // A session still live before this Logon is over: this one never goes live.
            if (IsLive(State()))
                state_ = kNotSynchronised;
        }
    }
    if (!answered) {
        FixLogout(record);
        PushControl(INIT_MESSAGE_TYPE);
        return S_OK;
    }
    // What came with the Logon, before its answer, is refused too.
    RefuseWaiting(Unsent::ended);
    return S_OK;
}

void CKOV5_Trader::SayRefusal() {
    EndWithLogout([](bool refusing) { return refusing; }, {});
}

HRESULT CKOV5_Trader::CommsDown() {
    Report(WARNING_SEVERITY, kCommsDown, u"MVRTimeoutTasks", kCommsText);
    const std::uint64_t limit = settings_.max_disconnection_ms * kTicksPerMs;
    if (limit == 0)
        return S_OK;
    const std::uint64_t now = Now();
    const std::uint64_t since = disconnected_since_;
    // A clock set back starts the period again rather than stretching it.
    if (since == 0 || now < since) {
        disconnected_since_ = now;
        return S_OK;
    }
    if (now - since < limit)
        return S_OK;
    // Only what is open ends: an INIT with nothing open would drop a client whose Logon waits
    // behind this check.
    EndLiveSession(kCommsText);
    disconnected_since_ = 0;
    return S_OK;
}

bool CKOV5_Trader::EndLiveSession(std::u16string_view why) {
    return EndWithLogout([](bool) { return true; }, why);
}

bool CKOV5_Trader::EndWithLogout(const std::function<bool(bool refusing)>& ends,
                                 std::u16string_view why) {
    // Ended at once: the worker may still be delivering what the session is owed before its
    // INIT, and a check meanwhile must not end it again, or its second Logout would reach the
    // next client's connection as the first thing it hears.
    const Ended ended = EndOpen(ends);
    if (!ended.ended)
        return false;
    Record notice;
    notice.SetRejectText(ended.refusal ? std::u16string_view(*ended.refusal) : why);
    FixLogout(notice);
    PushControl(INIT_MESSAGE_TYPE);
    return true;
}

HRESULT CKOV5_Trader::Reconnect() {
    Trace(u"MVRTimeoutTasks",
          u"MVRTimeoutTasks Broker connection is damaged Trying to reconnect ...");
    // A link remade under a live session fails that session, not the trader. The session
    // stays live while the link is remade: what ends it meanwhile (the client's Logout, its
    // silence) is decided when it comes, and so is the end below, on the session as it is
    // then, so a client's Logout is answered and the next connection never hears of it.
    const bool for_session = IsLive(State());
    Record fresh;
    ReleaseLink(fresh);
    Record again;
    const HRESULT result = MVRRegister(again, false);
    // Registered again; only the exchange is away, and CommsDown times that.
    if (result == kCommsDown)
        return CommsDown();
    // Registered again, but what was missed could not all be fetched: the catch-up stays
    // open (orders wait for it within their bound) and the next link check fetches again.
    if (FAILED(result) && CatchUpStalled())
        return S_OK;
    if (FAILED(result)) {
        // The client's replies would wait behind a link that is not there: the client hears
        // why, and its session starts over.
        EndLiveSession(again.has_reject_text && !again.reject_text.empty()
                           ? std::u16string_view(again.reject_text)
                           : kNoLinkText);
        return for_session ? S_OK : result;
    }
    return result;
}

bool CKOV5_Trader::CatchUpStalled() {
    {
        const std::lock_guard lock(link_mutex_);
        if (!link_ || !link_->Present())
            return false;
    }
    const auto gate = CatchUpGate();
    return gate && gate->Stalled();
}

void CKOV5_Trader::FetchAgain() {
    const auto gate = CatchUpGate();
    if (!gate || !gate->Stalled())
        return;
    std::u16string error;
    if (const HRESULT hr = gate->FetchAgain(error); FAILED(hr)) {
        Trace(u"MVRTimeoutTasks",
              text::FormatW(u"GetLostMessages Problem. <0x%x>, m_dwLastMsgId: %d", hr,
                            static_cast<int>(last_msg_id_)));
        Error(hr, u"MVRTimeoutTasks", u"GetLostMessages() error. " + error);
    }
}

HRESULT CKOV5_Trader::LinkCheck() {
    Trace(u"MVRTimeoutTasks", u"MVRTimeoutTasks Checking Broker connection ...");
    std::u16string error;
    HRESULT result = S_OK;
    {
        const std::lock_guard lock(link_mutex_);
        result = ConnectionState(error);
    }
    if (result == kCommsDown) {
        FetchAgain();
        return CommsDown();
    }
    // A gateway that does not answer would not answer a release and a registration either:
    // the session stays, and the next check asks again.
    if (result == RPC_E_TIMEOUT) {
        ClientReport(WARNING_SEVERITY, result, u"MVRTimeoutTasks",
                     u"The gateway did not answer the check of the link in time; the trader asks "
                     u"again.",
                     "gateway-silent");
        return S_OK;
    }
    if (FAILED(result))
        return Reconnect();
    FetchAgain();
    disconnected_since_ = 0;
    return result;
}

} // namespace mvr::trader
