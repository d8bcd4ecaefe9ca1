#pragma once
// ConnectionCore: order flow control in front of the protocol's send. An order passes
// when the session is usable, the reject limit is not reached, an outstanding place is
// free and the rate valve is open; a closed limit is tried again, yielding, until the send
// time-out. The stamped order is stored and its record's offset is the message id.
#include "gateway/session/connection_core.h"

namespace mvr4::server {

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT
ConnectionCore<Message, Store, ClientBook, N, Protocol>::Refuse(HRESULT code,
                                                                std::u16string_view reason) const {
    Error(code, mvr::text::FormatW(u"Connection::SendCTCIMessage(CID=%d, [%s", int{N}, reason));
    return code;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::RefuseAfterTimeout(
    HRESULT code, std::u16string_view reason) const {
    Trace(mvr::text::FormatW(u"Connection::SendCTCIMessage(CID=%d, [Send timeout. Time expired "
                             u"trying to send message])",
                             int{N}));
    return Refuse(code, reason);
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
bool ConnectionCore<Message, Store, ClientBook, N, Protocol>::TakeOutstanding(std::int32_t kind) {
    if (!tracks_ || !IsCountedWhenSent(kind)) {
        return tracks_ ? outstanding_.Count() < limits_.max_outstanding : true;
    }
    if (!outstanding_.TryTake(limits_.max_outstanding)) {
        return false;
    }
    Trace(mvr::text::FormatW(u"connection::IncrementOutstandings(CID=%d, "
                             u"NumOutstandingMessages=%d)",
                             int{N}, static_cast<int>(outstanding_.Count())));
    return true;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::ReleaseOutstanding(
    std::int32_t kind) {
    if (!tracks_ || !IsReleasedWhenAnswered(kind)) {
        return;
    }
    if (const auto count = outstanding_.Release()) {
        Trace(mvr::text::FormatW(u"connection::DecrementOutstandings(CID=%d, "
                                 u"NumOutstandingMessages=%d)",
                                 int{N}, static_cast<int>(*count)));
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::SendCTCIMessage(
    std::uint8_t user_id, std::u16string& text, std::uint64_t creation_time,
    std::uint32_t& message_id, std::uint32_t& sequence, std::uint64_t& transmission_time) {
    const std::int32_t kind = MessageKindOfText(std::u16string_view(text));
    const bool counted = tracks_ && IsCountedWhenSent(kind);
    bool holds_place = false;
    try {
        const std::uint32_t start = clock_->Now();
        const auto timed_out = [&] { return clock_->Now() - start >= limits_.send_timeout; };
        for (;;) {
            if (IsConnectionOK() != S_OK) {
                return Refuse(KOV_E_CONNECTION,
                              u"IsConnectionOK()): There is a problem with the connection or no "
                              u"resources in the machine]");
            }
            if (rejects_.IsOverLimit(limits_.max_rejects)) {
                return Refuse(KOV_E_MAX_REJECTS, u"Illegal state. Max Reject messages])");
            }
            if (!TakeOutstanding(kind)) {
                if (timed_out()) {
                    return RefuseAfterTimeout(KOV_E_TOO_MANY_PENDING,
                                              u"Illegal state. Too many pending messages. Cannot "
                                              u"Send another one])");
                }
                clock_->Pause();
                continue;
            }
            holds_place = counted;
            if (!rate_valve_.CheckAndSet(clock_->Now(), limits_.rate_basis, limits_.rate_value)) {
                if (holds_place) {
                    ReleaseOutstanding(kind);
                    holds_place = false;
                }
                if (timed_out()) {
                    return RefuseAfterTimeout(KOV_E_RATE_VALVE,
                                              u"CheckAndSetRateValve(): Maximume rate for "
                                              u"sending orders reached. Retry later)");
                }
                clock_->Pause();
                continue;
            }
            std::uint32_t numbered = 0;
            // Kept in the data log before it goes out; its offset is the message id. The
            // standby link's thread is woken once the order is on its way.
            message_id = kNotStored;
            const WakeLinkOnExit wake_link{store_};
            const auto keep = [&](std::u16string_view stamped, std::uint32_t number,
                                  std::uint64_t transmitted) {
                Message record(user_id, N, stamped, number, creation_time, transmitted);
                record.SetOrigin(version_2_0::RecordOrigin::data_sent);
                message_id = StoreRecord(record, LinkWake::later);
                return message_id;
            };
            const HRESULT hr = protocol_.SendCTCIMessage(user_id, text, creation_time, numbered,
                                                         transmission_time, keep);
            if (FAILED(hr) && holds_place) {
                ReleaseOutstanding(kind);
            }
            holds_place = false;
            // A frame that took a number stays kept: one the line did not take goes out when
            // the exchange asks for it, so the protocol answers it as sent and it keeps its
            // outstanding place until the exchange answers; a restart goes on after it.
            sequence = numbered;
            return hr;
        }
    } catch (...) {
        if (holds_place) {
            ReleaseOutstanding(kind);
        }
        Error(KOV_E_EXCEPTION, mvr::text::FormatW(u"Connection::SendCTCIMessage(CID=%d, "
                                                  u"[Exception error])",
                                                  int{N}));
        return KOV_E_EXCEPTION;
    }
}

} // namespace mvr4::server
