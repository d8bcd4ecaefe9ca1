// The gateway link as the FIX session uses it: registration when the client logs on,
// release, and the check of the link while the worker is idle.
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

namespace mvr::trader {
namespace {

constexpr HRESULT kCommsDown = static_cast<HRESULT>(0x8004250A);
constexpr std::u16string_view kCommsText = u"Problem with connection (MVR -> COMMS).";

std::optional<std::u16string> ValueOf(ISMessage* message, FieldID id) {
    Variant v;
    if (!message || message->GetValueByID(id, &v) != S_OK || v.vt != VT_BSTR)
        return std::nullopt;
    const auto view = BstrView(v.bstrVal);
    return std::u16string(view.substr(0, view.find(u'\0')));
}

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

// Called with the link lock held.
HRESULT CKOV5_Trader::RecoverState(Record& record) {
    Trace(u"RecoverState", u"RecoverState Start ...");
    if (ISMessage* m = record.message.Get()) {
        if (const auto id = ValueOf(m, LastMVRMsgID))
            last_secondary_order_id_ = Decimal(*id);
        if (const auto sent = ValueOf(m, LastMsgSeqNumSend)) {
            const std::uint32_t last_sent = Decimal(*sent);
            const std::uint32_t seq = Decimal(ValueOf(m, MsgSeqNum).value_or(u""));
            if (apply_logon_sequence_.exchange(false) && last_sent != 0) {
                output_offset_ = last_sent;
                if (seq != 0) {
                    input_offset_ = seq - 1;
                    last_in_ = seq - 1;
                }
            }
        }
    }
    std::u16string error;
    std::int32_t user_id = 0;
    HRESULT hr = link_ ? link_->Register(MakeLinkSetup(), user_id, error) : E_FAIL;
    if (FAILED(hr)) {
        Error(hr, u"RecoverState", u"Broker's Register error");
        record.SetRejectText(error);
        return hr;
    }
    user_id_ = user_id;
    std::vector<LostMessage> lost;
    hr = link_->LostMessages(static_cast<std::int16_t>(settings_.connection_id), last_msg_id_, lost,
                             error);
    if (hr != S_OK) {
        Trace(u"RecoverState", text::FormatW(u"GetLostMessages Problem. <0x%x>, m_dwLastMsgId: %d",
                                             hr, static_cast<int>(last_msg_id_)));
        Error(hr, u"RecoverState", u"GetLostMessages() error.");
        if (FAILED(hr))
            return hr;
    }
    // Replaying lost messages comes with the reply handling; the loopback link has none.
    Trace(u"RecoverState", u"RecoverState End ...");
    return hr;
}

HRESULT CKOV5_Trader::ConnectionState(std::u16string& error) {
    if (!link_ || !link_->Present())
        return E_FAIL;
    return link_->IsConnectionOK(static_cast<std::int16_t>(settings_.connection_id), error);
}

HRESULT CKOV5_Trader::MVRRegister(Record& record, bool answer_client) {
    Trace(u"MVRRegister", u"MVRRegister Start ...");
    const std::lock_guard lock(link_mutex_);
    HRESULT result = S_OK;
    if (!settings_.auto_connect || !answer_client)
        result = RecoverState(record);
    if (FAILED(result) || !link_ || !link_->Present()) {
        if (answer_client) {
            if (SUCCEEDED(result))
                result = E_FAIL;
            // The gateway's own reason, when it gave one, tells the client more.
            if (!record.has_reject_text)
                record.SetRejectText(u"MVR Connection error.");
            record.value = static_cast<std::uint32_t>(-1);
            if (const HRESULT hr = FixLogout(record); FAILED(hr))
                result = hr;
            Trace(u"MVRRegister", u"MVRRegister End ...");
            return result;
        }
    }
    std::u16string error;
    result = ConnectionState(error);
    if (result == kCommsDown) {
        record.SetRejectText(error);
        Report(WARNING_SEVERITY, kCommsDown, u"MVRRegister", kCommsText);
    } else if (FAILED(result)) {
        record.SetRejectText(error);
        Error(result, u"MVRRegister", error);
    }
    if (FAILED(result) && answer_client) {
        if (const HRESULT hr = FixLogout(record); FAILED(hr))
            result = hr;
    } else if (SUCCEEDED(result) && answer_client) {
        result = FixLogon(record);
    }
    Trace(u"MVRRegister", u"MVRRegister End ...");
    return result;
}

HRESULT CKOV5_Trader::MVRUnregister(Record& record, bool answer_client, bool release_link) {
    Trace(u"MVRUnregister", u"Start ...");
    HRESULT result = S_OK;
    const LONG state = State();
    if (release_link || state == kTerminated || state == kError) {
        const std::lock_guard lock(link_mutex_);
        std::u16string error;
        if (link_ && FAILED(result = link_->Unregister(error))) {
            Trace(u"MVRUnregister", u"Unregister on Broker Failed!!");
            if (!record.has_reject_text)
                record.SetRejectText(error);
            Error(result, u"MVRUnregister", error);
        }
    }
    if ((state == kLoggedOn || state == kApplicationFlow) && answer_client)
        FixLogout(record);
    if (state != kTerminated) {
        const std::lock_guard lock(state_mutex_);
        if (State() != kTerminated)
            state_ = kNotSynchronised;
    }
    Trace(u"MVRUnregister", u"End ...");
    return result;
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
        Report(WARNING_SEVERITY, kCommsDown, u"MVRTimeoutTasks", kCommsText);
        const ULONG limit = settings_.max_disconnection_ms;
        if (limit == 0)
            return S_OK;
        const std::uint64_t now = Now();
        const std::uint64_t since = disconnected_since_;
        if (since == 0) {
            disconnected_since_ = now;
            return S_OK;
        }
        if (now > since && now - since >= std::uint64_t{limit} * 10'000) {
            const LONG state = State();
            if (state == kLoggedOn || state == kApplicationFlow) {
                Record fresh;
                fresh.SetRejectText(kCommsText);
                FixLogout(fresh);
            }
            PushControl(INIT_MESSAGE_TYPE);
            disconnected_since_ = 0;
        }
        return S_OK;
    }
    if (FAILED(result)) {
        Trace(u"MVRTimeoutTasks",
              u"MVRTimeoutTasks Broker connection is damaged Trying to reconnect ...");
        Record fresh;
        MVRUnregister(fresh, false, true);
        Record again;
        return MVRRegister(again, false);
    }
    disconnected_since_ = 0;
    return result;
}

} // namespace mvr::trader
