// CTCI_Protocol: sending orders, receiving data frames and resending.
#include "gateway/session/ctci_protocol.h"
#include "gateway/session/data_frame.h"
#include "interfaces/mct_results.h"
#include "platform/time/filetime.h"
#include "quillion/store/message_kinds.h"

namespace mvr4::server {

namespace {

std::u16string_view WithoutTrailingNul(std::u16string_view text) {
    if (!text.empty() && text.back() == u'\0') {
        text.remove_suffix(1);
    }
    return text;
}

// Failures after which the transport cannot have written anything of the frame, so its
// number may carry the next frame.
constexpr bool NothingWritten(HRESULT hr) {
    return hr == MCT_E_NOT_READY || hr == MCT_E_WAKEUP_REFUSED;
}

// Whether the payload of a received message of this kind names its broker at position 5.
constexpr bool NamesUser(std::int32_t kind) {
    return kind != UNKNOWN_EXCHANGE_KIND && !IsBroadcastKind(kind) && !IsUserKind(kind) &&
           !IsStoredControlKind(kind) && kind != 44;
}

} // namespace

void CTCI_Protocol::RaiseNextOutgoing(std::uint32_t at_least) {
    std::uint32_t next = next_out_data_.load();
    while (next < at_least && !next_out_data_.compare_exchange_weak(next, at_least)) {
    }
}

std::optional<std::u16string> CTCI_Protocol::ComposeDataMessage(std::u16string_view payload,
                                                                std::uint32_t sequence,
                                                                char16_t flag) {
    auto frame = frame::Compose(cid_, payload, sequence, flag, settings_.firm_id);
    if (!frame) {
        Error(KOV_E_NOTFOUND,
              mvr::text::FormatW(u"CTCI_Protocol::ComposeDataMessage(CID=%d, [Payload of %u "
                                 u"characters or number %lu does not fit the frame])",
                                 int{cid_}, static_cast<std::uint32_t>(payload.size()), sequence));
    }
    return frame;
}

HRESULT CTCI_Protocol::SendCTCIMessage(std::uint8_t user_id, std::u16string& text,
                                       std::uint64_t creation_time, std::uint32_t& sequence,
                                       std::uint64_t& transmission_time) {
    return Guarded(u"CTCI_Protocol::ProcessNewDataMessage", [&]() -> HRESULT {
        // A NUL would end the text on the line short of its length field.
        if (text.size() < frame::kShortestOrder ||
            text.size() + frame::kOverhead > frame::LongestLength(cid_) ||
            text.find(u'\0') != std::u16string::npos) {
            Error(E_INVALIDARG,
                  mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, [Order text of %u "
                                     u"characters refused: it must hold %u to %u, and no NUL])",
                                     int{cid_}, static_cast<std::uint32_t>(text.size()),
                                     static_cast<std::uint32_t>(frame::kShortestOrder),
                                     frame::LongestLength(cid_) - frame::kOverhead));
            return E_INVALIDARG;
        }
        if (!IsSessionUsable()) {
            Error(KOV_E_CONNECTION,
                  mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, [IsConnectionOK(): "
                                     u"There is a problem with the connection or no resources in "
                                     u"the machine)",
                                     int{cid_}));
            return KOV_E_CONNECTION;
        }
        HRESULT hr = S_OK;
        std::uint32_t s = 0;
        {
            const ProtocolLock lock = LockProtocol(u"CTCI_Protocol::SendCTCIMessage");
            if (!lock) {
                return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            }
            if (!transport_) {
                Error(KOV_E_CONNECTION,
                      mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, "
                                         u"[No transport])",
                                         int{cid_}));
                return KOV_E_CONNECTION;
            }
            s = next_out_data_;
            const std::uint32_t c = cache_.Size();
            if (s < c) {
                Error(KOV_E_EXCEPTION,
                      mvr::text::FormatW(u"CTCI_Protocol::ProcessNewDataMessage(CID=%d, [Cache "
                                         u"has more messages than expected!!!])",
                                         int{cid_}));
                s = c;
            }
            if (!cache_.CanHold(s)) {
                Error(KOV_E_BAD_ARGUMENT,
                      mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, [Sequence "
                                         u"number %lu is beyond the resend cache])",
                                         int{cid_}, s));
                return KOV_E_BAD_ARGUMENT;
            }
            frame::StampOrder(text, settings_.server_id, user_id, s);
            std::u16string composed =
                *frame::Compose(cid_, text, s, frame::kFirstSend, settings_.firm_id);
            const mvr::Bstr wire(std::u16string_view{composed});
            hr = transport_->SendDataMessage(wire.Get());
            if (NothingWritten(hr)) {
                return hr; // the number carries the next order
            }
            // Written, or perhaps written: the frame keeps its number for good, so a resend
            // sends it under that number and no other frame ever takes it.
            cache_.Put(s, std::move(composed));
            RaiseNextOutgoing(s + 1);
            sequence = s;
            transmission_time = mvr::time::NowFileTime();
        }
        if (SUCCEEDED(hr)) {
            owner_.HandleDATA(text, user_id, s, true, creation_time, transmission_time);
        }
        return hr;
    });
}

HRESULT CTCI_Protocol::NetDataReply(BYTE cid, BSTR message) {
    return Guarded(u"CTCI_Protocol::NetDataReply", [&]() -> HRESULT {
        const std::uint64_t now = mvr::time::NowFileTime();
        const std::u16string_view text = WithoutTrailingNul(mvr::BstrView(message));
        frame::Received received{};
        const frame::Fault fault = frame::Parse(cid, text, received);
        if (fault != frame::Fault::none) {
            Error(KOV_E_BAD_ARGUMENT,
                  mvr::text::FormatW(u"CTCI_Protocol::NetDataReply(CID=%d, [Frame of %u characters "
                                     u"refused: %s])",
                                     int{cid_}, static_cast<std::uint32_t>(text.size()),
                                     frame::FaultText(fault)));
            return S_OK;
        }
        const std::uint32_t q = received.sequence;
        const std::uint32_t e = expected_in_data_;
        if (q > e) {
            Error(KOV_E_BAD_ARGUMENT,
                  mvr::text::FormatW(u"CTCI_Protocol::NetDataReply(CID=%d, [Wrong Input Sequence "
                                     u"number. Expected: %lu, Received: %lu Fire Retransmission])",
                                     int{cid_}, e, q));
            Post([this, e, q] { return SendCTRL_RETRANSMIT(e, q); });
            return S_OK;
        }
        if (q < e) {
            if (received.flag == frame::kResent) {
                return S_OK; // a resent frame we already have
            }
            Error(KOV_E_BAD_ARGUMENT,
                  mvr::text::FormatW(u"CTCI_Protocol::NetDataReply(CID=%d, [Wrong Input Sequence "
                                     u"number. Expected: %lu, Received: %lu. !!! MANUAL "
                                     u"SYNCHRONIZATION MUST BE DONE. DELETE LOG FILE.])",
                                     int{cid_}, e, q));
            if (services_.stop_service) {
                services_.stop_service();
            }
        } else {
            expected_in_data_ = e + 1;
        }
        const std::u16string_view payload = received.payload;
        std::uint8_t user_id = version_2_0::Message::kAllBrokers;
        if (NamesUser(MessageKindOfText(payload)) && payload.size() > 5 && payload[5] != u' ') {
            user_id = static_cast<std::uint8_t>(payload[5]);
        }
        owner_.HandleDATA(payload, user_id, expected_in_data_ - 1, false, now, now);
        return S_OK;
    });
}

HRESULT CTCI_Protocol::SendDATA_LOSTMSGS(std::uint32_t from) {
    return Guarded(u"CTCI_Protocol::SendDATA_LOSTMSGS", [&]() -> HRESULT {
        const ProtocolLock lock = LockProtocol(u"CTCI_Protocol::SendDATA_LOSTMSGS");
        if (!lock) {
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        if (!transport_) {
            Error(KOV_E_CONNECTION, mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, "
                                                       u"[No transport])",
                                                       int{cid_}));
            return KOV_E_CONNECTION;
        }
        HRESULT hr = S_OK;
        for (std::uint32_t i = from; i < cache_.Size(); ++i) {
            // Numbers without a frame are skipped as one run, reported once.
            if (const std::uint32_t held = cache_.NextFrame(i); held != i) {
                Error(KOV_E_NOTFOUND,
                      mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, [No frames "
                                         u"%lu to %lu in the cache; skipped])",
                                         int{cid_}, i, held - 1));
                i = held;
                if (i >= cache_.Size()) {
                    break;
                }
            }
            const auto frame = cache_.MarkResent(i);
            if (!frame) {
                continue; // emptied meanwhile
            }
            const mvr::Bstr wire(std::u16string_view{*frame});
            hr = transport_->SendDataMessage(wire.Get());
            if (FAILED(hr)) {
                break;
            }
        }
        synchronised_ = true;
        return hr;
    });
}

HRESULT CTCI_Protocol::SendDATA_BADMSG(std::uint32_t sequence) {
    return Guarded(u"CTCI_Protocol::SendDATA_BADMSG", [&]() -> HRESULT {
        const ProtocolLock lock = LockProtocol(u"CTCI_Protocol::SendDATA_BADMSG");
        if (!lock) {
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        if (!transport_) {
            Error(KOV_E_CONNECTION, mvr::text::FormatW(u"CTCI_Protocol::SendDATA_BADMSG(CID=%d, "
                                                       u"[No transport])",
                                                       int{cid_}));
            return KOV_E_CONNECTION;
        }
        const std::u16string frame = cache_.Get(sequence);
        if (frame.size() <= frame::kPayloadPosition) {
            Error(KOV_E_BAD_ARGUMENT,
                  mvr::text::FormatW(u"CTCI_Protocol::SendDATA_BADMSG(CID=%d, [No frame %lu in "
                                     u"the cache; nothing resent])",
                                     int{cid_}, sequence));
            return KOV_E_BAD_ARGUMENT;
        }
        const mvr::Bstr wire(std::u16string_view{frame});
        return transport_->SendDataMessage(wire.Get());
    });
}

} // namespace mvr4::server
