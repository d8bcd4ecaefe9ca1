// CTCI_Protocol: sending orders, receiving data frames and resending.
#include "gateway/session/ctci_protocol.h"
#include "gateway/session/data_frame.h"
#include "platform/text/convert.h"
#include "platform/time/filetime.h"
#include "quillion/store/message_kinds.h"

namespace mvr4::server {

namespace {

// Drops at most one NUL at the end of the text, so a frame whose length counts a terminator parses
// like one that does not; an empty view comes back unchanged.
std::u16string_view WithoutTrailingNul(std::u16string_view text) {
    if (!text.empty() && text.back() == u'\0') {
        text.remove_suffix(1);
    }
    return text;
}

// A record of an order this session sent. Records kept before their origin was stored
// are known by their kind.
bool IsSentOrder(const version_2_0::Message& record) {
    using version_2_0::RecordOrigin;
    // Records of origin data_sent count, and so do records of unknown origin whose kind is a
    // request kind; any other origin does not, so FrameOf never rebuilds a resend from a record of
    // another origin.
    return record.Origin() == RecordOrigin::data_sent ||
           (record.Origin() == RecordOrigin::unknown && IsRequestKind(record.Type()));
}

// Whether the payload of a received message of this kind names its broker at position 5.
constexpr bool NamesUser(std::int32_t kind) {
    // These kinds are left out: the unknown kind, broadcasts, user kinds, stored control kinds and
    // kind 44. NetDataReply leaves kAllBrokers as the broker for them.
    return kind != UNKNOWN_EXCHANGE_KIND && !IsBroadcastKind(kind) && !IsUserKind(kind) &&
           !IsStoredControlKind(kind) && kind != 44;
}

// The transport refused the frame itself (it cannot carry it): no resend can take it
// out either, so the order is refused.
constexpr bool RefusesFrame(HRESULT hr) {
    // Only KOV_E_BAD_ARGUMENT counts as a refusal; SendCTCIMessage treats any other failure as the
    // line's and keeps the order as taken.
    return hr == KOV_E_BAD_ARGUMENT;
}

} // namespace

// Raises the counter to at_least but never lowers it. A failed compare_exchange_weak reloads next,
// so the loop ends once another thread has stored a value at or above at_least. For example, a
// counter at 5 with at_least 8 becomes 8, while a counter at 9 stays 9.
void CTCI_Protocol::RaiseNextOutgoing(std::uint32_t at_least) {
    std::uint32_t next = next_out_data_.load();
    while (next < at_least && !next_out_data_.compare_exchange_weak(next, at_least)) {
    }
}

// The result of frame::Compose is returned as it is; an empty result is logged here but left to
// the caller to handle.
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

// Checks the text, takes a number under the transport lock, then stamps, composes, keeps, caches
// and sends the frame. The owner hears of the order only after the lock is released. sequence and
// transmission_time are written only once a number has been taken.
HRESULT CTCI_Protocol::SendCTCIMessage(std::uint8_t user_id, std::u16string& text,
                                       std::uint64_t creation_time, std::uint32_t& sequence,
                                       std::uint64_t& transmission_time, const KeepOrder& keep) {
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
        // Used both before and after the lock is taken, so both checks give the same log entry and
        // result.
        const auto unusable = [&] {
            Error(KOV_E_CONNECTION,
                  mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, [IsConnectionOK(): "
                                     u"There is a problem with the connection or no resources in "
                                     u"the machine)",
                                     int{cid_}));
            return KOV_E_CONNECTION;
        };
        if (!IsSessionUsable()) {
            return unusable();
        }
        HRESULT hr = S_OK;
        // Declared outside the locked block because HandleDATA, called after the lock is released,
        // reports the same number.
        std::uint32_t s = 0;
        {
            ProtocolLock lock;
            if (const HRESULT held = LockTransport(u"CTCI_Protocol::SendCTCIMessage", lock);
                FAILED(held)) {
                return held;
            }
            // The line may have gone while the lock was awaited: no number is spent on a
            // frame that could not leave.
            if (!IsSessionUsable()) {
                return unusable();
            }
            // The counter gives the next number. If the cache already holds more entries, the
            // number jumps to the cache size so an existing entry is not overwritten: a counter of
            // 10 with 12 cached entries gives s = 12.
            s = next_out_data_;
            const std::uint32_t c = cache_.Size();
            if (s < c) {
                Error(KOV_E_EXCEPTION,
                      mvr::text::FormatW(u"CTCI_Protocol::ProcessNewDataMessage(CID=%d, [Cache "
                                         u"has more messages than expected!!!])",
                                         int{cid_}));
                s = c;
            }
            // Checked before anything is cached or counted, so a number that is too large uses up
            // nothing.
            if (s > frame::kHighestSequence) {
                Error(KOV_E_BAD_ARGUMENT,
                      mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, [Sequence "
                                         u"number %lu has more than eight digits])",
                                         int{cid_}, s));
                return KOV_E_BAD_ARGUMENT;
            }
            // Stamping comes before Compose and keep, so the frame, the data log record and
            // HandleDATA all work from the stamped text.
            frame::StampOrder(text, settings_.server_id, user_id, s);
            std::u16string composed =
                *frame::Compose(cid_, text, s, frame::kFirstSend, settings_.firm_id);
            const mvr::Bstr wire(std::u16string_view{composed});
            // Taken once and shared, so the log record and the caller get the same transmission
            // time.
            transmission_time = mvr::time::NowFileTime();
            // Kept first, then sent: a frame the exchange may have is always in the data
            // log, and keeps its number for good whatever the send gives.
            const std::uint32_t record =
                keep ? keep(text, s, transmission_time) : ResendCache::kNoRecord;
            cache_.Put(s, std::move(composed), record);
            // Raised rather than stored, so a higher value set by another thread is kept.
            RaiseNextOutgoing(s + 1);
            sequence = s;
            // Sent while the lock is still held, so no resend taken under the same lock can come
            // between caching this number and sending it.
            hr = transport_->SendDataMessage(wire.Get());
        }
        if (FAILED(hr) && !RefusesFrame(hr)) {
            // Kept under its number, the frame reaches the exchange when it asks for it, so
            // the order is taken, not refused: a broker told otherwise would send it twice.
            FloodWarning(Flooded::kept_unsent, hr,
                         mvr::text::FormatW(u"CTCI_Protocol::SendCTCIMessage(CID=%d, [Frame %lu "
                                            u"is kept but the line did not take it <0x%08X>; "
                                            u"it goes out when the exchange asks for it])",
                                            int{cid_}, s, static_cast<unsigned>(hr)));
            hr = S_OK;
        }
        // A refused frame keeps its cache entry and its number is spent, but the owner is not told
        // of it.
        if (SUCCEEDED(hr)) {
            owner_.HandleDATA(text, user_id, s, true, creation_time, transmission_time);
        }
        return hr;
    });
}

// Checks each received number against expected_in_data_. With 10 expected, frame 10 is passed on
// and 11 becomes expected. Frame 13 asks for 10 to 13 and is dropped. A resent 7 that is still
// missing is passed on as 7. A first-sent 7 stops the service and is passed on as 9. Every frame
// fault returns S_OK.
HRESULT CTCI_Protocol::NetDataReply(BYTE cid, BSTR message) {
    return Guarded(u"CTCI_Protocol::NetDataReply", [&]() -> HRESULT {
        const std::uint64_t now = mvr::time::NowFileTime();
        // The terminator is stripped before parsing, so it is not counted as frame text.
        const std::u16string_view text = WithoutTrailingNul(mvr::BstrView(message));
        frame::Received received{};
        const frame::Fault fault = frame::Parse(cid, text, received);
        // A malformed frame is logged and dropped. It does not move the expected number.
        if (fault != frame::Fault::none) {
            FloodError(
                Flooded::data_refused, KOV_E_BAD_ARGUMENT,
                mvr::text::FormatW(u"CTCI_Protocol::NetDataReply(CID=%d, [Frame of %u characters "
                                   u"refused: %s])",
                                   int{cid_}, static_cast<std::uint32_t>(text.size()),
                                   frame::FaultText(fault)));
            return S_OK;
        }
        const std::uint32_t q = received.sequence;
        const std::uint32_t e = expected_in_data_;
        // The number HandleDATA receives. It differs from e only in the two out-of-order branches
        // below.
        std::uint32_t reference = e;
        // Neither the frame is delivered nor the expected number moved. The range requested
        // includes q itself, so this frame comes in again with the others.
        if (q > e) {
            FloodError(
                Flooded::data_gap, KOV_E_BAD_ARGUMENT,
                mvr::text::FormatW(u"CTCI_Protocol::NetDataReply(CID=%d, [Wrong Input Sequence "
                                   u"number. Expected: %lu, Received: %lu Fire Retransmission])",
                                   int{cid_}, e, q));
            RequestRetransmit(e, q);
            return S_OK;
        }
        if (q < e && received.flag == frame::kResent) {
            // Take removes q from the missing set, so a second resend of the same number finds
            // nothing and is dropped.
            if (!missing_received_.Take(q)) {
                return S_OK; // a resent frame we already have
            }
            reference = q; // one the log had lost, asked for again
        } else if (q < e) {
            FloodError(
                Flooded::data_old, KOV_E_BAD_ARGUMENT,
                mvr::text::FormatW(u"CTCI_Protocol::NetDataReply(CID=%d, [Wrong Input Sequence "
                                   u"number. Expected: %lu, Received: %lu. !!! MANUAL "
                                   u"SYNCHRONIZATION MUST BE DONE. DELETE LOG FILE.])",
                                   int{cid_}, e, q));
            if (services_.stop_service) {
                services_.stop_service();
            }
            // expected_in_data_ is not advanced in this branch. The old frame is passed on under
            // the last number accepted in order.
            reference = e - 1;
        } else {
            expected_in_data_ = e + 1;
        }
        const std::u16string_view payload = received.payload;
        std::uint8_t user_id = version_2_0::Message::kAllBrokers;
        // Position 5 names the broker only for kinds that NamesUser accepts, and a space there
        // means no broker, so kAllBrokers stays. The byte kept is the low eight bits of that
        // character.
        if (NamesUser(MessageKindOfText(payload)) && payload.size() > 5 && payload[5] != u' ') {
            user_id = static_cast<std::uint8_t>(payload[5]);
        }
        // A received frame has no transmission time of its own, so the arrival time is used for
        // both.
        owner_.HandleDATA(payload, user_id, reference, false, now, now);
        return S_OK;
    });
}

// A cached frame longer than kPayloadPosition is returned unchanged, keeping the flag it was first
// sent with, so flag applies only to frames rebuilt from the data log.
std::optional<std::u16string> CTCI_Protocol::FrameOf(std::uint32_t n, const ResendCache::Held& held,
                                                     char16_t flag) const {
    if (held.frame.size() > frame::kPayloadPosition) {
        return held.frame;
    }
    // Without a log or a record index there is nothing to rebuild from.
    if (log_ == nullptr || held.record == ResendCache::kNoRecord) {
        return std::nullopt;
    }
    version_2_0::Message record;
    // The record must be readable and must match this connection, this number and a sent order;
    // any mismatch gives no frame rather than a frame with the wrong content.
    if (log_->ReadRecord(held.record, record) == 0 || record.ConnectionId() != cid_ ||
        record.Reference() != n || !IsSentOrder(record)) {
        return std::nullopt;
    }
    return frame::Compose(cid_, mvr::text::Widen(record.Text()), n, flag, settings_.firm_id);
}

std::u16string CTCI_Protocol::LostFrameText(std::u16string_view where,
                                            std::uint32_t sequence) const {
    return mvr::text::FormatW(u"%s(CID=%d, [Frame %lu was sent, but its record in the data log "
                              u"was lost; nothing resent])",
                              where, int{cid_}, sequence);
}

// Gives an empty string both when the number is not cached and when its frame cannot be rebuilt.
std::u16string CTCI_Protocol::CachedFrame(std::uint32_t sequence) const {
    const auto held = cache_.Find(sequence);
    return held ? FrameOf(sequence, *held, frame::kRebuilt).value_or(std::u16string()) : u"";
}

// The first time a run cannot be sent, it is only recorded and false is returned, so the caller
// logs and skips it. A later run that meets a recorded one stops the service. For example, after 5
// to 7 is recorded, a request that reaches 6 returns true.
bool CTCI_Protocol::InsistsOnLostFrames(NumberRun run) {
    const bool again = unsendable_.Meets(run);
    unsendable_.Add(run);
    if (!again) {
        return false;
    }
    // Resent without them, the exchange only asks again: no resend can settle it.
    if (!stopped_for_lost_frames_.exchange(true)) {
        Error(KOV_E_SERVICE_STOPPING,
              mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, [The exchange asks "
                                 u"again for frames %s, which cannot be sent again: they are in "
                                 u"neither the cache nor the data log. !!! MANUAL "
                                 u"SYNCHRONIZATION MUST BE DONE.])",
                                 int{cid_}, RunText(run)));
        if (services_.stop_service) {
            services_.stop_service();
        }
    }
    return true;
}

// Expects the transport lock to be held. It resends each number from from to the last cached
// number, skipping numbers without a frame. It returns the first send failure, and
// KOV_E_SERVICE_STOPPING once lost frames have stopped the service.
HRESULT CTCI_Protocol::ResendFromLocked(std::uint32_t from) {
    if (stopped_for_lost_frames_) {
        return KOV_E_SERVICE_STOPPING;
    }
    // A start past the last cached number only warns and succeeds.
    if (from >= cache_.Size()) {
        FloodWarning(Flooded::resend_gap, KOV_E_NOTFOUND,
                     mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, [Nothing to "
                                        u"resend from %lu: the last number sent is %lu])",
                                        int{cid_}, from, cache_.Size() - 1));
        return S_OK;
    }
    HRESULT hr = S_OK;
    for (std::uint32_t i = from; i < cache_.Size(); ++i) {
        // Numbers without a frame are skipped as one run, reported once.
        if (const std::uint32_t held = cache_.NextFrame(i); held != i) {
            if (InsistsOnLostFrames({i, held - 1})) {
                return KOV_E_SERVICE_STOPPING;
            }
            FloodError(Flooded::resend_gap, KOV_E_NOTFOUND,
                       mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, [No frames "
                                          u"%lu to %lu in the cache; skipped])",
                                          int{cid_}, i, held - 1));
            i = held;
            if (i >= cache_.Size()) {
                break;
            }
        }
        // MarkResent returns the entry it marks, or nothing if the entry was emptied after
        // NextFrame found it.
        const auto entry = cache_.MarkResent(i);
        if (!entry) {
            continue; // emptied meanwhile
        }
        const auto resent = FrameOf(i, *entry, frame::kResent);
        if (!resent) {
            if (InsistsOnLostFrames({i, i})) {
                return KOV_E_SERVICE_STOPPING;
            }
            FloodError(Flooded::resend_gap, KOV_E_NOTFOUND,
                       mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, [Frame %lu "
                                          u"could not be read back from the data log; "
                                          u"skipped])",
                                          int{cid_}, i));
            continue;
        }
        const mvr::Bstr wire(std::u16string_view{*resent});
        hr = transport_->SendDataMessage(wire.Get());
        // Later frames are not tried after a failed send; the failure code becomes the result.
        if (FAILED(hr)) {
            break;
        }
    }
    return hr;
}

HRESULT CTCI_Protocol::SendDATA_LOSTMSGS(std::uint32_t from) {
    return Guarded(u"CTCI_Protocol::SendDATA_LOSTMSGS", [&]() -> HRESULT {
        ProtocolLock lock;
        if (const HRESULT held = LockTransport(u"CTCI_Protocol::SendDATA_LOSTMSGS", lock);
            FAILED(held)) {
            return held;
        }
        const HRESULT hr = ResendFromLocked(from);
        // Set whatever the resend returned, even if it was refused because the service is
        // stopping.
        synchronised_ = true;
        return hr;
    });
}

// Sends a single frame again. The log text tells apart a number that is not cached from one that
// is cached but cannot be rebuilt, and both give KOV_E_BAD_ARGUMENT.
HRESULT CTCI_Protocol::SendFrameLocked(std::uint32_t sequence) {
    const auto held = cache_.Find(sequence);
    // Sent again unchanged; one that left memory goes as a frame rebuilt from the log.
    const auto frame = held ? FrameOf(sequence, *held, frame::kRebuilt) : std::nullopt;
    if (!frame) {
        FloodError(Flooded::code_540, KOV_E_BAD_ARGUMENT,
                   held ? LostFrameText(u"CTCI_Protocol::SendDATA_BADMSG", sequence)
                        : mvr::text::FormatW(u"CTCI_Protocol::SendDATA_BADMSG(CID=%d, [No frame "
                                             u"%lu in the cache; nothing resent])",
                                             int{cid_}, sequence));
        return KOV_E_BAD_ARGUMENT;
    }
    const mvr::Bstr wire(std::u16string_view{*frame});
    return transport_->SendDataMessage(wire.Get());
}

HRESULT CTCI_Protocol::SendDATA_BADMSG(std::uint32_t sequence) {
    return Guarded(u"CTCI_Protocol::SendDATA_BADMSG", [&]() -> HRESULT {
        ProtocolLock lock;
        if (const HRESULT held = LockTransport(u"CTCI_Protocol::SendDATA_BADMSG", lock);
            FAILED(held)) {
            return held;
        }
        // The lock is held across the lookup and the send, as in ResendFromLocked.
        return SendFrameLocked(sequence);
    });
}

} // namespace mvr4::server
