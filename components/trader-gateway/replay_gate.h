#pragma once
// Keeps the gateway's messages for the client in id order around a catch-up on missed ones.
// From the moment the trader registers until its catch-up is over, callbacks of the
// caught-up connection are let go: answered at once and not delivered, for one delivered in
// between would raise the trader's last id past what the catch-up has not brought yet, and
// the gateway's log has them. The catch-up fetches the log a piece at a time, the lowest ids
// after the last one it took first, and the trader's worker delivers each piece a few at a
// time (DeliverHeld) before the next is fetched, so neither the registration nor the client
// waits for the whole of it. It is over with a piece that comes back short while no callback
// above that piece was let go during its fetch: the log then held nothing more, and what it
// took since calls back after the piece. That piece is delivered at once, before any callback
// that comes meanwhile; from then on callbacks are delivered as they come.
//
// An id at or below the last one delivered on its connection is dropped, so a message that
// came both ways is delivered once. Each connection numbers its texts on its own, so each has
// its own mark, and only the caught-up connection's callbacks are let go. A client's own text
// echoed back takes no id and is passed on as it comes.
//
// A fetch that fails leaves the catch-up open ("stalled"), delivering nothing more, until it
// is fetched again (FetchAgain) or a new catch-up begins; a fetch whose answer the remote
// layer refuses as too large is made again at once for half as many. A link that gives the
// rest of a catch-up itself (EndReplay) and cannot fetch has nothing to bring a callback back
// with: one that comes meanwhile is refused, so that the gateway keeps it for a replay.
#include "components/trader-gateway/gateway_link.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace mvr::trader {

struct CatchUpLimits {
    // Messages asked for at once: at about 390 bytes each on the wire, a piece stays far
    // below what the gateway holds for one caller, which all the traders of a host share.
    std::size_t piece = 4000;
};

class ReplayGate {
public:
    using Clock = std::chrono::steady_clock;
    // `replayed` tells a message fetched as missed from a live one.
    // Its result answers the callback.
    using Deliver = std::function<HRESULT(LostMessage message, bool replayed)>;
    using Notice = std::function<void(std::u16string_view function, std::u16string_view text)>;
    using EndCheck = std::function<bool()>;
    // Called when the gate has messages to deliver or a piece to fetch (outside its locks).
    using Waiting = std::function<void()>;
    // Fetches at most `most` of `connection`'s messages after id `after`, the lowest ids
    // first, into `piece`; S_OK, or a failure with its description in `error`.
    using Fetch =
        std::function<HRESULT(std::int16_t connection, std::uint32_t after, std::size_t most,
                              std::vector<LostMessage>& piece, std::u16string& error)>;
    // A failed fetch, for the report.
    using Failure =
        std::function<void(HRESULT code, std::u16string_view function, std::u16string_view text)>;

    struct Hooks {
        Notice notice = {};
        EndCheck ended = {};
        Waiting waiting = {};
        Fetch fetch = {};
        Failure failure = {};
    };

    explicit ReplayGate(Deliver deliver);
    ReplayGate(Deliver deliver, Hooks hooks, CatchUpLimits limits = {});

    // A callback's message: delivered now (the delivery's result), or let go during a
    // catch-up of its connection (S_OK; RPC_E_TIMEOUT when nothing could fetch it again).
    HRESULT Live(LostMessage message);
    // A callback that brings nothing for the client; only traced.
    void Note(std::u16string_view function, std::u16string_view text);
    // True when the trader behind the gate has terminated, or the gate is closed.
    bool Ended() const;
    // Begins a catch-up of `connection`: a registration is about to be made, and its
    // replay follows. What an earlier catch-up left undelivered is dropped: it lies after
    // the trader's mark, so the next replay brings it again.
    void Hold(std::int16_t connection = 0);
    // The replay of `connection`'s texts after `after` (the trader's own mark; ids at or
    // below it count as delivered already). Its first piece is fetched by FetchNext, or
    // given by EndReplay.
    void BeginReplay(std::int16_t connection, std::uint32_t after);
    // Fetches the replay's next piece through the Fetch hook: S_OK, or the fetch's failure
    // (the catch-up left stalled). Returns at once with S_OK when no piece is wanted.
    HRESULT FetchNext(std::u16string& error);
    // Fetches again after a fetch that failed (see Stalled); S_OK when none failed.
    HRESULT FetchAgain(std::u16string& error);
    // True while a failed fetch holds the catch-up open.
    bool Stalled() const;
    // Takes `replayed` (texts of the caught-up connection) as the whole of the rest of the
    // replay, for a link that gives it itself; the catch-up is over once they are
    // delivered. Returns at once.
    void EndReplay(std::vector<LostMessage> replayed);
    // The registration is gone (it failed, or was released): no piece of its replay
    // follows. What was fetched is still delivered; the next registration's replay brings
    // the rest.
    void Release();
    // Delivers at most `most` of the fetched messages, in id order, first fetching the next
    // piece when one is wanted (with `fetch`; else FetchWanted does, on the thread that calls
    // the gateway); how many were taken.
    std::size_t DeliverHeld(std::size_t most, bool fetch = true);
    // True when DeliverHeld has something to deliver, or a piece to fetch.
    bool HasHeld() const;
    // True when the last piece has been delivered and the next is to be fetched.
    bool NeedsFetch() const;
    // Fetches the next piece when one is wanted (a failure reported); S_OK when none is.
    HRESULT FetchWanted(std::u16string& error);
    // False from a registration until its catch-up is over.
    bool CaughtUp() const;
    // Waits until the catch-up is over, at most until `until`; CaughtUp().
    bool AwaitCaughtUp(Clock::time_point until) const;
    // Ids of `connection` above this one are new to the client (0 until one was delivered).
    std::uint32_t LastDelivered(std::int16_t connection) const;
    // Delivers nothing more: the link is going, though the gateway may still call. Waits for
    // a fetch under way, which uses the link (its call has its own time-out).
    void Close();

private:
    enum class Phase {
        live,        // callbacks are delivered as they come
        registering, // callbacks are let go; the replay has not begun
        fetching,    // pieces are fetched and delivered; callbacks are let go
        ending,      // no piece follows: what was taken is delivered, then callbacks are live
    };

    // With delivery_mutex_ held.
    HRESULT DeliverLocked(LostMessage message, bool replayed);
    std::uint32_t& MarkOf(std::int16_t connection);
    // With mutex_ held.
    bool CatchingUpOn(std::int16_t connection) const;
    bool CanFetchLocked() const;
    bool NeedsFetchLocked() const;
    bool HasHeldLocked() const;
    // Ends the catch-up once nothing more is to come and all was delivered.
    void SettleLocked();
    // `report`: a failure goes to the Failure hook too.
    HRESULT FetchPiece(std::u16string& error, bool report);
    // Takes the answer of a fetch made after `after` for `most`.
    HRESULT TakePiece(HRESULT hr, std::int16_t connection, std::uint32_t after, std::size_t most,
                      std::vector<LostMessage> piece, const std::u16string& error, bool report);
    // With both locks held (`lock` on mutex_): the catch-up's last piece is delivered at
    // once, any other left to DeliverHeld.
    void TakeAnswer(std::vector<LostMessage> piece, bool short_piece,
                    std::unique_lock<std::mutex>& lock);
    void Wake() const;

    // Lock order: delivery_mutex_, then mutex_. Deliveries happen one at a time, so none
    // overtakes another; the phase changes, and a callback is let go or delivered, with both
    // held, so none slips between a catch-up's last piece and its end. A fetch holds neither
    // while it calls.
    mutable std::mutex delivery_mutex_; // guards last_ and the calls of deliver_
    mutable std::mutex mutex_;          // guards the fields below; deliver_ changes under both
    mutable std::condition_variable changed_; // the catch-up ended, or a fetch did
    Deliver deliver_;
    Hooks hooks_;
    const CatchUpLimits limits_;
    Phase phase_ = Phase::live;
    bool fetching_ = false; // a piece is being fetched
    bool failed_ = false;   // the last fetch failed
    // The highest id of the caught-up connection let go since the current fetch began (0:
    // none); one above what the fetch brings came too late for it.
    std::uint32_t let_go_ = 0;
    std::size_t piece_ = 0;       // messages asked for at once, halved when an answer is too large
    std::int16_t connection_ = 0; // the caught-up connection
    std::uint32_t from_ = 0;      // the next piece is asked after this id
    std::deque<LostMessage> replay_; // fetched and not yet delivered, in id order
    // The last id delivered, by connection (a replayed one's connection less 1000).
    std::map<std::int16_t, std::uint32_t> last_;
};

} // namespace mvr::trader
