// CTCI_Protocol: the control messages it sends and its handling of those it receives.
#include "gateway/session/control_message.h"
#include "gateway/session/ctci_protocol.h"

namespace mvr4::server {

namespace {

// The text the transport hands over carries one NUL in its length; it is not part of it.
std::u16string_view WithoutTrailingNul(std::u16string_view text) {
    // Only one trailing NUL is removed; a text without one is returned unchanged.
    if (!text.empty() && text.back() == u'\0') {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// The compare-exchange loop gives every concurrent sender a distinct number. On failure
// compare_exchange_weak reloads `last` and the successor is recomputed from it. The value stored
// and the value returned are both NextControlSequence(last).
std::uint32_t CTCI_Protocol::TakeControlSequence(std::uint32_t& previous) {
    std::uint32_t last = last_out_control_.load();
    while (!last_out_control_.compare_exchange_weak(last, ctrl::NextControlSequence(last))) {
    }
    previous = last; // what the counter held before this message
    return ctrl::NextControlSequence(last);
}

// The lock is moved into the caller's `lock`. When the transport is missing, KOV_E_CONNECTION
// comes back with the lock still held.
HRESULT CTCI_Protocol::LockTransport(std::u16string_view where, ProtocolLock& lock) {
    lock = LockProtocol(where);
    if (!lock) {
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    return transport_ ? S_OK : NoTransport(where);
}

HRESULT CTCI_Protocol::NoTransport(std::u16string_view where) const {
    Error(KOV_E_CONNECTION, mvr::text::FormatW(u"%s(CID=%d, [No transport])", where, int{cid_}));
    return KOV_E_CONNECTION;
}

template <class Compose>
HRESULT CTCI_Protocol::SendControl(std::u16string_view where, Compose&& compose,
                                   std::u16string& sent, std::uint32_t& previous,
                                   bool none_needed) {
    // Every control message is composed and sent under the protocol lock. `sent` stays empty on a
    // lock timeout or a missing transport, and callers read that as nothing having gone out.
    const ProtocolLock lock = LockProtocol(where);
    if (!lock) {
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (!transport_ && none_needed) {
        return S_OK;
    }
    if (!transport_) {
        return NoTransport(where);
    }
    // A number is taken only once a transport is known to exist, so a refused send for lack of one
    // uses up no control number. A failing SendControlMessage still uses one and leaves `sent`
    // filled.
    sent = compose(TakeControlSequence(previous));
    // The BSTR copy lives until SendControlMessage returns.
    const mvr::Bstr text(std::u16string_view{sent});
    return transport_->SendControlMessage(text.Get());
}

// The password comes in as a parameter; NetConnect passes the one from the settings.
HRESULT CTCI_Protocol::SendCTRL_LOGIN(std::u16string_view password) {
    constexpr std::u16string_view where = u"CTCI_Protocol::SendCTRL_LOGIN";
    return Guarded(where, [&]() -> HRESULT {
        std::u16string sent;
        std::uint32_t previous = 0;
        const std::uint32_t firm = settings_.firm_id;
        const HRESULT hr = SendControl(
            where, [&](std::uint32_t seq) { return ctrl::ComposeLogin(seq, firm, password); }, sent,
            previous);
        // The login is recorded only when the send succeeded, under the counter value from before
        // this message.
        if (SUCCEEDED(hr)) {
            // The password goes out on the wire only; what is kept and shown is masked.
            owner_.HandleCTRL(ctrl::MaskedForRecord(sent), previous, true, true);
        } else {
            Error(hr, mvr::text::FormatW(u"CTCI_Protocol::SendCTRL_LOGIN(CID=%d, "
                                         u"[SendControlMessage error])",
                                         int{cid_}));
        }
        return hr;
    });
}

HRESULT CTCI_Protocol::SendCTRL_LOGOUT() {
    constexpr std::u16string_view where = u"CTCI_Protocol::SendCTRL_LOGOUT";
    return Guarded(where, [&]() -> HRESULT {
        std::u16string sent;
        std::uint32_t previous = 0;
        const std::uint32_t firm = settings_.firm_id;
        // Without a transport there is nobody to log out from: nothing is sent.
        const HRESULT hr = SendControl(
            where, [&](std::uint32_t seq) { return ctrl::ComposeLogout(seq, firm); }, sent,
            previous, true);
        // This is recorded whenever text was composed, even if the transport's send then failed.
        if (!sent.empty()) {
            owner_.HandleCTRL(sent, previous, true, true);
        }
        return hr;
    });
}

HRESULT CTCI_Protocol::SendCTRL_LASTRECVD(std::uint32_t last_received) {
    constexpr std::u16string_view where = u"CTCI_Protocol::SendCTRL_LASTRECVD";
    return Guarded(where, [&]() -> HRESULT {
        std::u16string sent;
        std::uint32_t previous = 0;
        const std::uint32_t firm = settings_.firm_id;
        const HRESULT hr = SendControl(
            where,
            [&](std::uint32_t seq) { return ctrl::ComposeLastReceived(seq, firm, last_received); },
            sent, previous);
        if (sent.empty()) {
            return hr; // nothing went out: the session stays unsynchronised
        }
        // What follows runs whenever the text was composed and handed to the transport, whatever
        // hr the send returned.
        owner_.HandleCTRL(sent, previous, true, true);
        synchronised_ = true;
        Warning(S_OK,
                mvr::text::FormatW(u"Connection with COMMS(CID=%d) established...", int{cid_}));
        return hr;
    });
}

HRESULT CTCI_Protocol::SendCTRL_RETRANSMIT(std::uint32_t from, std::uint32_t to) {
    constexpr std::u16string_view where = u"CTCI_Protocol::SendCTRL_RETRANSMIT";
    return Guarded(where, [&]() -> HRESULT {
        std::u16string sent;
        std::uint32_t previous = 0;
        const std::uint32_t firm = settings_.firm_id;
        const HRESULT hr = SendControl(
            where, [&](std::uint32_t seq) { return ctrl::ComposeRetransmit(seq, firm, from, to); },
            sent, previous);
        if (!sent.empty()) {
            owner_.HandleCTRL(sent, previous, true, true);
        }
        return hr;
    });
}

// A match advances the counter with a compare-exchange; if another thread moved it in between,
// that value is kept. A mismatch is warned about and the expected number is realigned past the
// received one. Example: expected 5 and received 8 gives one warning and expected 9, so the next
// message, 9, passes quietly.
void CTCI_Protocol::CheckControlSequence(std::uint32_t received) {
    std::uint32_t expected = expected_in_control_.load();
    if (received == expected) {
        expected_in_control_.compare_exchange_strong(expected, expected + 1);
        return;
    }
    FloodWarning(Flooded::control_sequence, KOV_E_CONTROL_SEQUENCE,
                 mvr::text::FormatW(u"CTCI_Protocol::NetControlReply(CID=%d, [Control message "
                                    u"recieved with wrong sequence number Expected: %lu, "
                                    u"Received: %lu])",
                                    int{cid_}, expected, received));
    expected_in_control_ = received + 1;
}

HRESULT CTCI_Protocol::NetControlReply(BYTE cid, BSTR message) {
    return Guarded(u"CTCI_Protocol::NetControlReply", [&]() -> HRESULT {
        // A foreign connection id or firm id is reported, throttled, but the message is still
        // recorded and acted on below.
        if (cid != cid_) {
            FloodError(
                Flooded::foreign_connection, KOV_E_BAD_ARGUMENT,
                mvr::text::FormatW(u"CTCI_Protocol::NetControlReply(CID=%d, [Illegal receiving "
                                   u"cid: %d I will ignore it!!])",
                                   int{cid_}, int{cid}));
        }
        const std::u16string_view text = WithoutTrailingNul(mvr::BstrView(message));
        const ctrl::ReceivedControl received = ctrl::ParseReceived(text);
        CheckControlSequence(received.sequence);
        if (received.firm_id != settings_.firm_id) {
            FloodError(
                Flooded::foreign_firm, KOV_E_BAD_ARGUMENT,
                mvr::text::FormatW(u"CTCI_Protocol::NetControlReply(CID=%d, [Unknown FirmID in "
                                   u"Control message received: %lu. I will ignore it!!])",
                                   int{cid_}, received.firm_id));
        }
        const std::u16string data(received.data);
        // Received messages are stored according to the store_control_messages setting; the ones
        // this session sends are always passed true.
        owner_.HandleCTRL(text, received.sequence, false, store_control_messages_);
        ActOnControlCode(received.code, data);
        return S_OK;
    });
}

void CTCI_Protocol::ActOnControlCode(int code, std::u16string_view data) {
    switch (code) {
    // The link codes only flip flags, and IsSessionUsable needs both flags true.
    case ctrl::kFirstLinkDown:
        first_link_ = false;
        break;
    case ctrl::kFirstLinkUp:
        first_link_ = true;
        break;
    case ctrl::kSecondLinkDown:
        second_link_ = false;
        break;
    case ctrl::kSecondLinkUp:
        second_link_ = true;
        break;
    case ctrl::kLastReceivedByExchange:
        ProcessCTRL_LASTRECVD(data);
        break;
    case ctrl::kRetransmitRequest:
        ProcessCTRL_RETRANSMIT(data);
        break;
    // A new login clears synchronised_ until LASTRECVD goes out, and clears missing_asked_ so
    // AskForMissing asks again once for this login.
    case ctrl::kLoginAccepted:
        first_link_ = true;
        second_link_ = true;
        logged_in_ = true;
        synchronised_ = false;
        missing_asked_ = false;
        ++logins_accepted_;
        break;
    case ctrl::kLoginRejected:
        FloodError(Flooded::code_511, KOV_E_ILLEGAL_STATE,
                   mvr::text::FormatW(u"CTCI_Protocol::NetControlReply(CID=%d, "
                                      u"[PT_MT_LOGINREJECTED: CtrlData=%s])",
                                      int{cid_}, data));
        first_link_ = true;
        second_link_ = true;
        logged_in_ = false;
        // LastError then shows the exchange's reject data after the fixed prefix.
        last_error_.Set(std::u16string(u"*S* ") + std::u16string(data));
        break;
    case ctrl::kLinksReset:
        first_link_ = true;
        second_link_ = true;
        FloodError(Flooded::code_530, KOV_E_ILLEGAL_STATE,
                   mvr::text::FormatW(u"CTCI_Protocol::NetControlReply(CID=%d, [CtrlData=%s])",
                                      int{cid_}, data));
        break;
    case ctrl::kInvalidData:
        ProcessCTRL_INVALIDDATA(data);
        break;
    case ctrl::kControlRangeError:
        ProcessCTRL_RXMCTRANGERR(data);
        break;
    case ctrl::kUndefined:
        FloodError(Flooded::code_550, KOV_E_ILLEGAL_STATE,
                   mvr::text::FormatW(u"CTCI_Protocol::NetControlReply(CID=%d, [PT_MT_UNDEFINED])",
                                      int{cid_}));
        break;
    case ctrl::kInvalidSequence:
        ProcessCTRL_INVALID_SEQ_NUM(data);
        break;
    // The braces give the lock_guard a scope inside the case. The flag is set and notified under
    // logout_mutex_, which is the mutex Terminate's wait predicate reads it under.
    case ctrl::kLoggedOut: {
        Warning(S_OK, mvr::text::FormatW(u"Logout & Disconnection from COMS(CID=%d).", int{cid_}));
        logged_in_ = false;
        first_link_ = true;
        second_link_ = true;
        last_error_.Clear();
        const std::lock_guard lock(logout_mutex_);
        logout_answer_seen_ = true;
        logout_answered_.notify_all();
        break;
    }
    default:
        break; // stored and notified only
    }
}

// `last` is the exchange's highest received data number, read from 8 digits at offset 0. Example
// with next 11, so 10 sent: last 7 resends from 8. Last 10 needs nothing. Last 15 grows the cache
// to 15 and raises the next number to 16, if GrowTo accepts it.
HRESULT CTCI_Protocol::ProcessCTRL_LASTRECVD(std::u16string_view data) {
    synchronised_ = false;
    const std::uint32_t last = ctrl::ReadNumber(data, 0, 8);
    const std::uint32_t next = next_out_data_;
    HRESULT result = S_OK;
    std::optional<std::uint32_t> resend_from;
    // An exception here is reported locally rather than left to Guarded, so the answer below is
    // still requested.
    try {
        if (next > last + 1) {
            FloodError(Flooded::code_508, KOV_E_ILLEGAL_STATE,
                       mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_LASTRECVD(CID=%d, [There "
                                          u"are lost messages in CTCI. Wrong SeqNum for sending "
                                          u"messages: KOV: %lu, CTCI: %lu])",
                                          int{cid_}, next - 1, last));
            resend_from = last + 1;
        } else if (last >= next) {
            FloodError(Flooded::code_508, KOV_E_ILLEGAL_STATE,
                       mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_LASTRECVD(CID=%d, [Wrong "
                                          u"SeqNum for sending messages: KOV: %lu, CTCI: %lu "
                                          u"Trying to be synchronized with COMMS -- Lost "
                                          u"messages!!!!])",
                                          int{cid_}, next - 1, last));
            // A number far beyond what was sent is no number this session sent: taking it
            // would move every later order there. The session answers all the same.
            if (cache_.GrowTo(last)) {
                RaiseNextOutgoing(last + 1);
            } else {
                FloodError(Flooded::code_508, KOV_E_BAD_ARGUMENT,
                           mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_LASTRECVD(CID=%d, "
                                              u"[Last received %lu lies beyond what was sent "
                                              u"and cannot be honoured; the numbering goes on "
                                              u"from %lu])",
                                              int{cid_}, last, next));
                result = KOV_E_BAD_ARGUMENT;
            }
        }
    } catch (...) {
        Error(KOV_E_EXCEPTION,
              mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_LASTRECVD<2>(CID=%d, [Exception "
                                 u"error])",
                                 int{cid_}));
        result = KOV_E_EXCEPTION;
    }
    // The answer is requested in every case, including after a rejected or failed check.
    RequestSync(resend_from, true);
    return result;
}

// The range is read from two 8-digit fields. `to` is only reported: the sync resends from `from`,
// and unlike LASTRECVD it is requested without an answer.
HRESULT CTCI_Protocol::ProcessCTRL_RETRANSMIT(std::u16string_view data) {
    synchronised_ = false;
    const std::uint32_t from = ctrl::ReadNumber(data, 0, 8);
    const std::uint32_t to = ctrl::ReadNumber(data, 8, 8);
    FloodError(Flooded::code_509, KOV_E_ILLEGAL_STATE,
               mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_RETRANSMIT(CID=%d, [There are lost "
                                  u"messages in CTCI. From: %lu, To: %lu])",
                                  int{cid_}, from, to));
    RequestSync(from, false);
    return S_OK;
}

HRESULT CTCI_Protocol::ProcessCTRL_INVALIDDATA(std::u16string_view data) {
    // When the frame is in the cache, it is queued alone for resending on the worker.
    const std::uint32_t sequence = ctrl::ReadNumber(data, 0, 8);
    FloodError(Flooded::code_540, KOV_E_ILLEGAL_STATE,
               mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_INVALIDDATA(CID=%d, "
                                  u"[Retransmit=%lu])",
                                  int{cid_}, sequence));
    if (!cache_.Find(sequence)) {
        // A number below those used was sent; only its record is gone (a damaged log).
        const bool sent = sequence != 0 && sequence < cache_.Size();
        FloodError(Flooded::code_540, KOV_E_BAD_ARGUMENT,
                   sent ? LostFrameText(u"CTCI_Protocol::ProcessCTRL_INVALIDDATA", sequence)
                        : mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_INVALIDDATA(CID=%d, "
                                             u"[No frame %lu was sent; nothing resent])",
                                             int{cid_}, sequence));
        return KOV_E_BAD_ARGUMENT;
    }
    RequestFrame(sequence);
    return S_OK;
}

HRESULT CTCI_Protocol::ProcessCTRL_RXMCTRANGERR(std::u16string_view data) {
    // Neither report is throttled. The service is stopped if a stop function was supplied, and
    // S_OK is returned either way.
    Error(KOV_E_ILLEGAL_STATE,
          mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_RXMCTRANGERR(CID=%d, [CtrlData=%s])",
                             int{cid_}, data));
    Error(KOV_E_SERVICE_STOPPING,
          mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_RXMCTRANGERR(CID=%d, [Service is going "
                             u"to stop! Manual recovery through <InitSeqNumberValue> field])",
                             int{cid_}));
    if (services_.stop_service) {
        services_.stop_service();
    }
    return S_OK;
}

// The data holds the number the exchange received and then the one it expected, 8 digits each.
// Example: received 20, expected 25 and cache size 30 pass both checks and request a sync with 24
// and no answer.
HRESULT CTCI_Protocol::ProcessCTRL_INVALID_SEQ_NUM(std::u16string_view data) {
    synchronised_ = false;
    const std::uint32_t received = ctrl::ReadNumber(data, 0, 8);
    const std::uint32_t expected = ctrl::ReadNumber(data, 8, 8);
    FloodError(Flooded::code_570, KOV_E_ILLEGAL_STATE,
               mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_INVALID_SEQ_NUM(CID=%d, "
                                  u"[Received: %lu, Expected: %lu])",
                                  int{cid_}, received, expected));
    if (expected >= received) {
        FloodError(Flooded::code_570, KOV_E_ILLEGAL_STATE,
                   mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_INVALID_SEQ_NUM(CID=%d, "
                                      u"[Invalid state in COMS site. Expected message >= "
                                      u"Received])",
                                      int{cid_}));
        return KOV_E_ILLEGAL_STATE;
    }
    // A cache smaller than the exchange's expected number cannot hold the frames asked for, so
    // nothing is requested.
    if (cache_.Size() < expected) {
        FloodError(Flooded::code_570, KOV_E_ILLEGAL_STATE,
                   mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_INVALID_SEQ_NUM(CID=%d, "
                                      u"[Invalid state. Missing messages from cache store])",
                                      int{cid_}));
        return KOV_E_ILLEGAL_STATE;
    }
    RequestSync(expected == 0 ? 0 : expected - 1, false);
    return S_OK;
}

} // namespace mvr4::server
