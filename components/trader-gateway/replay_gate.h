#pragma once
// Keeps the gateway's messages for the client in id order around a catch-up on missed ones,
// and delivers each id once.
//
// From the moment the trader registers until its catch-up is over, callbacks of the
// caught-up connection are answered at once and kept: the catch-up fetches the log a piece at
// a time, the lowest ids after the last one it fetched first, and a callback is delivered in
// its place among them. The trader's worker delivers what is due a few at a time
// (DeliverHeld): each piece, and the callbacks kept at or below what the pieces reached (a
// frame the gateway stored late under its lower number comes so), before the next piece is
// fetched, so neither the registration, the client nor the gateway waits for the whole of it.
// The catch-up is over with a piece that comes back short: the log held nothing more, and
// what the gateway stored since was called back and kept. What is kept is delivered after
// that piece, and then callbacks are delivered as they come.
//
// At most CatchUpLimits::kept callbacks are kept. Past that, one in id order is let go: its
// id is in the log, after every one kept, and the catch-up goes on until a piece has brought
// it. A late one (below an id called back already) is always kept, for a piece may have
// passed it.
//
// A message is dropped only when its own id was delivered on its connection: one that came
// both ways is delivered once. Each connection numbers its texts on its own, so each has its
// own record; only the caught-up connection's callbacks are kept. A client's own text echoed
// back takes no id and is passed on as it comes.
//
// A fetch that fails leaves the catch-up open ("stalled"), delivering nothing past it, until it
// is fetched again (FetchAgain) or a new catch-up begins; a fetch whose answer the remote
// layer refuses as too large is made again at once for half as many. A link that gives the
// rest of a catch-up itself (EndReplay) and cannot fetch has nothing to bring a callback back
// with: one that comes meanwhile is refused, so that the gateway keeps it for a replay.
#include "components/trader-gateway/gateway_link.h"
#include "components/trader-gateway/taken_ids.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mvr::trader {

struct CatchUpLimits {
    // Messages asked for at once: at about 390 bytes each on the wire, a piece stays far
    // below what the gateway holds for one caller, which all the traders of a host share.
    std::size_t piece = 4000;
    // Callbacks kept during a catch-up: as much as a piece holds.
    std::size_t kept = 4000;
};

class ReplayGate {
public:
    using Clock = std::chrono::steady_clock;
    // `replayed` tells a message fetched as missed from one called back.
    // Its result answers the callback when the callback delivers it.
    using Deliver = std::function<HRESULT(LostMessage message, bool replayed)>;
    using Notice = std::function<void(std::u16string_view function, std::u16string_view text)>;
    using EndCheck = std::function<bool()>;
    // Called when the gate has messages to deliver or a piece to fetch (outside its lock).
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

    // A callback's message: delivered now (the delivery's result), or kept during a catch-up
    // of its connection (S_OK at once; RPC_E_TIMEOUT when nothing could fetch it again).
    HRESULT Live(LostMessage message);
    // A callback that brings nothing for the client; only traced.
    void Note(std::u16string_view function, std::u16string_view text);
    // True when the trader behind the gate has terminated, or the gate is closed.
    bool Ended() const;
    // Begins a catch-up of `connection`: a registration is about to be made, and its
    // replay follows. What an earlier catch-up fetched and left undelivered is dropped: it
    // lies after the trader's mark, so the next replay brings it again.
    void Hold(std::int16_t connection = 0);
    // The replay of `connection`'s texts after `after` (the trader's own mark). Its first
    // piece is fetched by FetchNext, or given by EndReplay. What the gate passed on above
    // `after` counts as not delivered: the trader did not take it.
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
    // follows. What was fetched is still delivered, and what was kept at or below it; the
    // next registration's replay brings the rest.
    void Release();
    // Delivers at most `most` of the messages due, in id order, first fetching the next
    // piece when one is wanted (with `fetch`; else FetchWanted does, on the thread that calls
    // the gateway); how many were taken.
    std::size_t DeliverHeld(std::size_t most, bool fetch = true);
    // True when DeliverHeld has something to deliver, or a piece to fetch.
    bool HasHeld() const;
    // True when what is due has been delivered and the next piece is to be fetched.
    bool NeedsFetch() const;
    // Fetches the next piece when one is wanted (a failure reported); S_OK when none is.
    HRESULT FetchWanted(std::u16string& error);
    // False from a registration until its catch-up is over.
    bool CaughtUp() const;
    // Waits until the catch-up is over, at most until `until`; CaughtUp().
    bool AwaitCaughtUp(Clock::time_point until) const;
    // Delivers nothing more: the link is going, though the gateway may still call. Waits for
    // a fetch under way, which uses the link (its call has its own time-out), and for the
    // deliveries under way.
    void Close();

private:
    enum class Phase {
        live,        // callbacks are delivered as they come
        registering, // callbacks are kept; the replay has not begun
        fetching,    // pieces are fetched and delivered; callbacks are kept
        last,        // the last piece came: it and what is kept are delivered, then live
        released,    // no piece follows: what is held is delivered, then live
    };
    struct Held {
        LostMessage message;
        bool replayed = false;
    };

    // With mutex_ held.
    TakenIds& PassedOf(std::int16_t connection);
    bool PassedLocked(std::uint32_t id) const; // on the caught-up connection
    bool CatchingUpOn(std::int16_t connection) const;
    // Keeps a callback of the caught-up connection; true when the worker has something new
    // to do.
    bool KeepLocked(LostMessage message);
    // What the pieces have reached: ids kept at or below it are due before the next piece.
    std::uint32_t ReachLocked() const;
    bool DueLocked(std::uint32_t id) const;
    bool HasDueKeptLocked() const;
    bool InPieceLocked(std::uint32_t id) const;
    // The lowest of the fetched piece and the callbacks due, taken out.
    std::optional<Held> NextHeldLocked();
    bool CanFetchLocked() const;
    bool NeedsFetchLocked() const;
    bool HasHeldLocked() const;
    // Ends the catch-up once nothing more is to come and all was delivered.
    void SettleLocked();
    // Drops what is kept above what was fetched: the next registration's replay brings it.
    void DropUnfetchedLocked();
    // `report`: a failure goes to the Failure hook too.
    HRESULT FetchPiece(std::u16string& error, bool report);
    // Takes the answer of a fetch made after `after` for `most`.
    HRESULT TakePiece(HRESULT hr, std::int16_t connection, std::uint32_t after, std::size_t most,
                      std::vector<LostMessage> piece, const std::u16string& error, bool report);
    void TakeAnswerLocked(std::vector<LostMessage> piece, bool short_piece);
    // A delivery under way outside the lock ends.
    void Delivered();
    void Wake() const;

    const Deliver deliver_;
    mutable std::mutex mutex_;                // guards the fields below
    mutable std::condition_variable changed_; // the catch-up ended, a fetch or a delivery did
    std::mutex taking_mutex_;                 // one DeliverHeld at a time, in id order
    Hooks hooks_;
    const CatchUpLimits limits_;
    bool closed_ = false;
    Phase phase_ = Phase::live;
    bool fetching_ = false;       // a piece is being fetched
    bool failed_ = false;         // the last fetch failed
    std::size_t delivering_ = 0;  // deliveries under way outside the lock
    bool handing_ = false;        // DeliverHeld hands a batch on outside the lock
    std::size_t piece_ = 0;       // messages asked for at once, halved when an answer is too large
    std::int16_t connection_ = 0; // the caught-up connection
    std::uint32_t from_ = 0;      // the next piece is asked after this id
    // The highest id let go for want of room since the catch-up began (0: none): the catch-up
    // is not over before a piece has reached it.
    std::uint32_t let_go_ = 0;
    // The highest id called back since the catch-up began: one below it came late.
    std::uint32_t called_ = 0;
    std::deque<LostMessage> replay_;            // fetched and not yet delivered, in id order
    std::map<std::uint32_t, LostMessage> kept_; // called back during the catch-up, by id
    std::map<std::int16_t, TakenIds> passed_;   // ids passed on, by connection
};

} // namespace mvr::trader
