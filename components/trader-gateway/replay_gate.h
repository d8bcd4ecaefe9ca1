#pragma once
// Keeps the gateway's messages for the client in id order around a replay of missed ones,
// within bounds. From the moment the trader registers until its replay has been delivered,
// callbacks of the replayed connection are held: one let through in between would raise the
// trader's last id, and the replay, asked for what follows that id, would skip everything
// before it. The replay is fetched a piece at a time, each from the last id the replay has
// taken, until a piece comes back short: what the trader missed may be far more than one
// answer of the remote layer holds, and is held here a piece at a time, never whole. The
// replayed and the held messages are delivered in id order, a few at a time, by whoever takes
// them (DeliverHeld: the trader's worker, between its hand-overs to the host), which also
// fetches the next piece once the last one is delivered; so neither the registration nor the
// client waits for the whole replay. A held message is delivered only once the replay has
// fetched through its id, so the trader's last id never passes a message not yet replayed.
// An id at or below the last one delivered on its connection is dropped, so a message that
// came both ways is delivered once and none is lost. Each connection numbers its texts on its
// own, so each has its own mark; only the replayed connection's callbacks are held, the
// others' are delivered as they come. A client's own text echoed back is passed on without
// taking an id.
//
// What is held is bounded. A callback that finds the hold full is answered at once and its
// message let go: the replay goes on until a piece that began after it comes back short, so
// a later piece brings it. A fetch that fails leaves the catch-up open, delivering nothing
// past what was fetched, until it is fetched again (FetchAgain) or a new replay begins; a
// fetch whose answer the remote layer refuses as too large is made again at once for half as
// many.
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
    // Callbacks held at once.
    std::size_t held = 1000;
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
    // Called when the gate holds messages to deliver (outside its locks).
    using Waiting = std::function<void()>;
    // Fetches at most `most` of `connection`'s messages after id `after` into `piece`; S_OK,
    // or a failure with its description in `error`.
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

    // A callback's message: delivered now (the delivery's result), or held while a
    // registration catches up, or let go when the hold is full (S_OK).
    HRESULT Live(LostMessage message);
    // A callback that brings nothing for the client; only traced.
    void Note(std::u16string_view function, std::u16string_view text);
    // True when the trader behind the gate has terminated, or the gate is closed.
    bool Ended() const;
    // Starts holding `connection`'s callbacks: a registration is about to be made, and its
    // replay follows.
    void Hold(std::int16_t connection = 0);
    // Holds callbacks for a replay of `connection`'s texts; its ids at or below `after` (the
    // trader's own mark) count as delivered already. What an earlier replay left undelivered
    // is dropped: it lies after that mark, so this replay brings it again. The first piece is
    // fetched by FetchNext, or given by EndReplay.
    void BeginReplay(std::int16_t connection, std::uint32_t after);
    // Fetches the replay's next piece through the Fetch hook, after the last id fetched:
    // S_OK, or the fetch's failure (reported, and the catch-up left open). Returns at once
    // with S_OK when no piece is wanted.
    HRESULT FetchNext(std::u16string& error);
    // Fetches again after a fetch that failed (see Stalled); S_OK when none failed.
    HRESULT FetchAgain(std::u16string& error);
    // True while a failed fetch holds the catch-up open.
    bool Stalled() const;
    // Takes `replayed` (texts of the replay's connection) as the whole of the rest of the
    // replay, for a link that fetches it itself; the hold ends once they and what was held
    // are delivered. Returns at once.
    void EndReplay(std::vector<LostMessage> replayed);
    // The registration is gone (it failed, or was released): no piece of its replay follows.
    // Held messages past what the replay fetched are dropped, for the next registration's
    // replay brings them again; what was fetched is still delivered.
    void Release();
    // Delivers at most `most` of the replayed and held messages, in id order, first fetching
    // the next piece when the last one has been delivered (with `fetch`; else FetchWanted
    // does, on the thread that calls the gateway); how many were taken. None while a replay
    // is still awaited.
    std::size_t DeliverHeld(std::size_t most, bool fetch = true);
    // True when DeliverHeld has something to deliver, or a piece to fetch.
    bool HasHeld() const;
    // True when the last piece has been delivered and the next is to be fetched.
    bool NeedsFetch() const;
    // Fetches the next piece when one is wanted (a failure reported); S_OK when none is.
    HRESULT FetchWanted(std::u16string& error);
    // False from a registration until its replay has been delivered.
    bool CaughtUp() const;
    // Waits until the replay has been delivered, at most until `until`; CaughtUp().
    bool AwaitCaughtUp(Clock::time_point until) const;
    // Callbacks held now.
    std::size_t HeldCount() const;
    // Ids of `connection` above this one are new to the client (0 until one was delivered).
    std::uint32_t LastDelivered(std::int16_t connection) const;
    // Delivers nothing more: the link is going, though the gateway may still call. Waits for
    // a fetch under way, which uses the link.
    void Close();

private:
    // With delivery_mutex_ held.
    HRESULT DeliverLocked(LostMessage message, bool replayed);
    // With mutex_ held.
    bool Replayed(std::int16_t connection) const;
    bool Deliverable(std::uint32_t held_id) const;
    bool HasHeldLocked() const;
    bool NeedsFetchLocked() const;
    // Takes a piece fetched through `after`; `complete` when it reaches the end of what
    // there is.
    void TakePieceLocked(std::vector<LostMessage> piece, bool complete);
    // The replay is delivered when nothing more is to come; the hold ends when nothing is
    // held either.
    void SettleLocked();
    // `wait`: for a fetch under way to end first, else none is made meanwhile; `report`: a
    // failure goes to the Failure hook too.
    HRESULT FetchPiece(std::u16string& error, bool wait, bool report);
    void Wake() const;

    // Lock order: fetch_mutex_, delivery_mutex_, mutex_. Deliveries happen one at a time, so
    // none overtakes another; a held callback takes mutex_ only, so it never waits behind one;
    // a fetch holds fetch_mutex_ only, so nothing waits behind it but another fetch and Close.
    std::mutex fetch_mutex_;
    mutable std::mutex delivery_mutex_;      // guards last_ and deliver_'s use
    mutable std::mutex mutex_;               // guards the fields below and the hooks' change
    mutable std::condition_variable caught_; // the replay is delivered
    Deliver deliver_;
    Hooks hooks_;
    const CatchUpLimits limits_;
    bool holding_ = false;   // the replayed connection's callbacks are held
    bool awaiting_ = false;  // no piece of the replay has come yet
    bool replaying_ = false; // from a registration until its replay has been delivered
    bool complete_ = false;  // the replay has been fetched through the end of what there is
    bool fetching_ = false;  // a piece is being fetched
    bool failed_ = false;    // the last fetch failed
    bool let_go_ = false;    // a callback was let go since the last fetch began
    bool said_let_go_ = false;
    std::uint64_t round_ = 0; // a new replay or a release makes a fetch under way stale
    std::size_t piece_ = 0;   // messages asked for at once, halved when an answer is too large
    std::int16_t replay_connection_ = 0;
    std::uint32_t fetched_ = 0;                      // the replay's last id fetched (its mark)
    std::deque<LostMessage> replay_;                 // in id order
    std::multimap<std::uint32_t, LostMessage> held_; // by id, each id's in arrival order
    // The last id delivered, by connection (a replayed one's connection less 1000).
    std::map<std::int16_t, std::uint32_t> last_;
};

} // namespace mvr::trader
