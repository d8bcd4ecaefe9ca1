/*
 * Implements the calls the session protocol makes into its connection core. Control messages are
 * stored with an RO or RI prefix; received data is stored with the standby link's wake put off
 * until the clients have been told; sent data is only shown to the administrators. With
 * outstanding tracking on, replies to this server's orders release their outstanding places. A
 * network error marks the current attempt failed when no login was accepted since it began, and
 * queues a reconnect for the worker. Each handler turns any exception into a KOV_E_EXCEPTION
 * report.
 */
#pragma once
// ConnectionCore: what the session protocol hands its connection. Control messages and
// received data messages are stored and told to the clients; replies to this server's
// orders give back their outstanding places and count the rejections.
#include "gateway/session/connection_core.h"
#include "quillion/store/message_kinds.h"

namespace mvr4::server {

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::HandleCTRL(
    std::u16string_view text, std::uint32_t sequence, bool sent, bool store) {
    try {
        // One timestamp serves as the record's creation and transmission time and as the
        // administrators' notice time.
        const std::uint64_t now = mvr::time::NowFileTime();
        if (store) {
            // For example, a received control text X is stored as RIX and a sent one as ROX, under
            // the control user id.
            std::u16string record_text(sent ? u"RO" : u"RI");
            record_text.append(text);
            Message record(Message::kControlUser, N, std::u16string_view(record_text), sequence,
                           now, now);
            record.SetOrigin(sent ? version_2_0::RecordOrigin::control_sent
                                  : version_2_0::RecordOrigin::control_received);
            StoreRecord(record);
        }
        // The book is held weakly: once the service module has let it go, the lock fails and
        // nobody is told, though the record is still stored.
        if (const auto book = client_book_.lock()) {
            book->NotifyAdminsCCM(N, text, sent, now);
            // The protocol calls before a received code takes effect, so this shows the
            // state the message found.
            SendStatus();
        }
        return S_OK;
    } catch (...) {
        Error(KOV_E_EXCEPTION,
              mvr::text::FormatW(u"Connection::HandleCTRL(CID=%d, [Exception error])", int{N}));
        return KOV_E_EXCEPTION;
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::HandleDATA(
    std::u16string_view text, std::uint8_t user_id, std::uint32_t sequence, bool sent,
    std::uint64_t creation_time, std::uint64_t transmission_time) {
    try {
        if (sent) {
            // The order was kept before it was sent.
            if (const auto book = client_book_.lock()) {
                // Bit 31 marks the reference as a sent message: sequence 5 is reported as
                // 0x80000005.
                book->NotifyAdminsData(N, text, sequence | kSentReferenceBit, true, creation_time,
                                       transmission_time);
            }
        } else {
            // The brokers hear of it before the standby link's thread is woken.
            const WakeLinkOnExit wake_link{store_};
            Message record(user_id, N, text, sequence, creation_time, transmission_time);
            record.SetOrigin(version_2_0::RecordOrigin::data_received);
            StoreRecord(record, LinkWake::later);
            if (tracks_) {
                AccountReceived(text);
            }
            if (const auto book = client_book_.lock()) {
                book->NotifyBrokersCTCI(user_id, N, text, sequence, creation_time,
                                        transmission_time);
                book->NotifyAdminsData(N, text, sequence, false, creation_time, transmission_time);
            }
        }
        // Any data message, sent or received, ends recovery, even when handling it throws.
        recovering_ = false;
        return S_OK;
    } catch (...) {
        recovering_ = false;
        Error(KOV_E_EXCEPTION,
              mvr::text::FormatW(u"Connection::HandleDATA(CID=%d, [Exception error])", int{N}));
        return KOV_E_EXCEPTION;
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::AccountReceived(
    std::u16string_view text) {
    // Only texts whose origin mark is 'C' are accounted; all others return before anything is
    // counted.
    if (OriginMark(text) != u'C') {
        return;
    }
    // The server id sits at index 4, a blank standing for '0'; a text of four characters or fewer
    // yields '\0'.
    const char16_t server = text.size() > 4 ? (text[4] == u' ' ? u'0' : text[4]) : u'\0';
    if (server != protocol_.ServerId()) {
        return; // an answer to another server's order
    }
    const std::int32_t kind = MessageKindOfText(text);
    if (kind == EXCHANGE_KIND_TR) {
        // A warning goes out at every 200th reject, at counts 200, 400 and so on.
        const std::uint32_t count = rejects_.Add();
        if (count % 200 == 0) {
            Warning(KOV_E_FAILURE,
                    mvr::text::FormatW(u"The number of reject messages reached is %lu", count));
        }
    }
    // Every kind reaches the release, rejects included.
    ReleaseOutstanding(kind);
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
std::uint32_t
ConnectionCore<Message, Store, ClientBook, N, Protocol>::StoreRecord(const Message& record,
                                                                     LinkWake wake) {
    // Without a store the record counts as unstored and gets the same full-log report.
    const std::uint32_t offset = store_ ? store_->Put(record, wake) : kNotStored;
    if (offset == kNotStored) {
        const std::u16string text = mvr::text::FormatW(
            u"Connection::Store(CID=%d, [The data log is full: %S %lu was "
            u"not stored])",
            int{N}, std::string_view(record.Text()).substr(0, 2), record.Reference());
        // The throttle admits three reports a minute; the rest go to the trace log, and the next
        // admitted report carries the count held back.
        if (const auto held_back = unstored_reports_.Admit()) {
            Error(KOV_E_FAILURE, mvr::eventlog::WithHeldBack(text, *held_back));
        } else {
            Trace(text);
        }
    }
    return offset;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT
ConnectionCore<Message, Store, ClientBook, N, Protocol>::HandleNetError(std::u16string_view text,
                                                                        HRESULT hr) {
    try {
        // A line lost before the exchange accepted a login since the last attempt means the
        // attempt failed; one lost after it is a new loss, answered at once.
        if (protocol_.LoginsAccepted() == logins_at_attempt_) {
            attempt_failed_ = true;
        }
        if (const auto book = client_book_.lock()) {
            book->NotifyAdminsError(text, hr);
        }
        // The reconnect runs later on the worker; capturing this holds because the Connection
        // stops the worker before the core can go.
        PostTask([this] { return ReconnectTask(); });
        return S_OK;
    } catch (...) {
        Error(KOV_E_EXCEPTION,
              mvr::text::FormatW(u"Connection::HandleNetError(CID=%d, [Exception error])", int{N}));
        return KOV_E_EXCEPTION;
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::PostTask(Task task) {
    // The concurrent queue takes posts from any thread; several posts before the worker wakes set
    // the auto-reset event once, so one wake can find several tasks queued.
    tasks_.push(std::move(task));
    task_event_.Set();
    return S_OK;
}

} // namespace mvr4::server
