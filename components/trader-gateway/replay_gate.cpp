/*
 * Puts each gateway message through the gate in id order. Live takes callbacks. Hold and
 * BeginReplay open a catch-up. FetchPiece and TakePiece bring pieces through the Fetch hook.
 * DeliverHeld merges the fetched piece (replay_) with the callbacks kept (kept_) and hands them to
 * deliver_, and SettleLocked returns the gate to live. All state sits under mutex_, and hooks that
 * may call back into the gate run outside it. taking_mutex_ lets one batch out at a time, and
 * Close waits on changed_ until fetching_ is false and delivering_ is 0.
 */
#include "components/trader-gateway/replay_gate.h"

#include "platform/text/format.h"

#include <algorithm>
#include <iterator>

namespace mvr::trader {
namespace {

// Names the fetch in every notice and failure report about a piece.
constexpr std::u16string_view kFetchFunction = u"GetLostMessages";

// Compares ids only: stable_sort keeps equal ids in the order received, and binary_search on
// replay_ relies on this order.
bool ById(const LostMessage& a, const LostMessage& b) {
    return a.id < b.id;
}

// A replayed message's connection comes raised by 1000; its numbers are its connection's.
std::int16_t OwnConnection(std::int16_t connection) {
    // Any connection below kReplayedConnection is returned unchanged.
    return connection >= kReplayedConnection
               ? static_cast<std::int16_t>(connection - kReplayedConnection)
               : connection;
}

} // namespace

// With no Fetch hook, Live refuses callbacks during a catch-up with RPC_E_TIMEOUT.
ReplayGate::ReplayGate(Deliver deliver) : ReplayGate(std::move(deliver), Hooks{}) {}

// piece_ is at least 1, so a limits.piece of 0 asks for one message and the halving loop in
// FetchPiece ends.
ReplayGate::ReplayGate(Deliver deliver, Hooks hooks, CatchUpLimits limits)
    : deliver_(std::move(deliver)), hooks_(std::move(hooks)), limits_(limits),
      piece_(std::max<std::size_t>(limits.piece, 1)) {}

// Keyed by the own connection, so a replayed connection and its own share one record; operator[]
// creates an empty record on first use.
TakenIds& ReplayGate::PassedOf(std::int16_t connection) {
    return passed_[OwnConnection(connection)];
}

// A connection with no record has passed nothing.
bool ReplayGate::PassedLocked(std::uint32_t id) const {
    const auto found = passed_.find(connection_);
    return found != passed_.end() && found->second.Has(id);
}

// True in every phase but live: registering, fetching, last and released.
bool ReplayGate::CatchingUpOn(std::int16_t connection) const {
    return phase_ != Phase::live && OwnConnection(connection) == connection_;
}

HRESULT ReplayGate::Live(LostMessage message) {
    {
        std::unique_lock lock(mutex_);
        if (closed_)
            return S_OK;
        // An administrator also gets the client's own texts back, with ids from another count
        // (the gateway sets their top bit): they take no place among the others.
        const bool echo = message.sent == VARIANT_TRUE;
        // Echoes skip both the catch-up and the duplicate record, since their ids come from
        // another count.
        if (!echo && CatchingUpOn(message.connection)) {
            if (!hooks_.fetch) {
                if (hooks_.notice)
                    hooks_.notice(u"NewDataMessage", u"The trader is catching up; the callback "
                                                     u"is refused and the message left to a "
                                                     u"replay.");
                // RPC_E_TIMEOUT makes the gateway keep the message for a later replay.
                return RPC_E_TIMEOUT;
            }
            // Answered at once, whatever a delivery holds: the gateway's next callback for
            // the trader never waits behind a piece.
            const bool wake = KeepLocked(std::move(message));
            lock.unlock();
            if (wake)
                Wake();
            return S_OK;
        }
        // Take is false when this id was already passed on this connection: the copy is dropped,
        // yet still answered S_OK.
        if (!echo && !PassedOf(message.connection).Take(message.id))
            return S_OK;
        // Counted under the lock, so Close cannot finish while this delivery runs outside it.
        ++delivering_;
    }
    const HRESULT hr = deliver_(std::move(message), false);
    Delivered();
    return hr;
}

// Returns true only when the worker has new work: a due message, or a switch back to fetching.
bool ReplayGate::KeepLocked(LostMessage message) {
    const std::uint32_t id = message.id;
    if (PassedLocked(id) || InPieceLocked(id) || kept_.contains(id))
        return false; // it comes, or came, the other way
    // The registration is gone: its next one's replay brings what lies past the pieces.
    if (phase_ == Phase::released && !DueLocked(id))
        return false;
    // Late ids skip the size check, so kept_ can grow past limits_.kept. Example: with 4000 kept
    // and called_ 9000, id 9001 is let go (let_go_ = 9001), while id 8500 is still kept.
    const bool late = id <= called_;
    called_ = std::max(called_, id);
    if (!late && kept_.size() >= limits_.kept) {
        // In id order, it lies in the log after every one kept: a later piece brings it.
        let_go_ = std::max(let_go_, id);
        // In the last phase the log was thought exhausted, so the gate goes back to fetching to
        // reach the id it let go.
        if (phase_ != Phase::last)
            return false;
        phase_ = Phase::fetching;
        return true;
    }
    kept_.emplace(id, std::move(message));
    return DueLocked(id);
}

// The notice hook runs with mutex_ held, so it must not call back into the gate.
void ReplayGate::Note(std::u16string_view function, std::u16string_view text) {
    const std::lock_guard lock(mutex_);
    if (hooks_.notice)
        hooks_.notice(function, text);
}

bool ReplayGate::Ended() const {
    const std::lock_guard lock(mutex_);
    return closed_ || (hooks_.ended && hooks_.ended());
}

// Callbacks are kept from here on. kept_ survives only when the same connection is caught up
// again.
void ReplayGate::Hold(std::int16_t connection) {
    const std::lock_guard lock(mutex_);
    // What another connection's catch-up kept is its connection's again.
    if (OwnConnection(connection) != connection_)
        kept_.clear();
    phase_ = Phase::registering;
    connection_ = OwnConnection(connection);
    failed_ = false;
    let_go_ = 0;
    called_ = 0;
    replay_.clear();
}

// piece_ goes back to full size, undoing any halving from an earlier catch-up.
void ReplayGate::BeginReplay(std::int16_t connection, std::uint32_t after) {
    const std::lock_guard lock(mutex_);
    if (OwnConnection(connection) != connection_)
        kept_.clear();
    phase_ = Phase::fetching;
    connection_ = OwnConnection(connection);
    failed_ = false;
    piece_ = std::max<std::size_t>(limits_.piece, 1);
    from_ = after;
    replay_.clear();
    // The trader's mark, not a higher one of ours: a message we passed on that the trader
    // did not take (its reply road was stuck) must come again.
    PassedOf(connection_).ForgetAbove(after);
}

// Report is false: a failure reaches only the caller, through hr and error.
HRESULT ReplayGate::FetchNext(std::u16string& error) {
    return FetchPiece(error, false);
}

// Between this check and FetchPiece, CanFetchLocked checks the state again under the lock.
HRESULT ReplayGate::FetchAgain(std::u16string& error) {
    {
        const std::lock_guard lock(mutex_);
        if (!failed_)
            return S_OK;
    }
    return FetchPiece(error, false);
}

// NeedsFetch is false while stalled, so a failed fetch is retried only by FetchAgain or a new
// catch-up.
HRESULT ReplayGate::FetchWanted(std::u16string& error) {
    if (!NeedsFetch())
        return S_OK;
    return FetchPiece(error, true);
}

bool ReplayGate::Stalled() const {
    const std::lock_guard lock(mutex_);
    return !closed_ && failed_;
}

std::uint32_t ReplayGate::ReachLocked() const {
    const auto found = passed_.find(connection_);
    // Example: from_ 1200 with 1250 the highest id passed gives 1250, so kept ids up to 1250 are
    // due.
    return found == passed_.end() ? from_ : std::max(from_, found->second.Highest());
}

bool ReplayGate::DueLocked(std::uint32_t id) const {
    // Before the last phase, a kept id waits until the pieces reach it, so it cannot overtake
    // lower logged ids.
    return phase_ == Phase::last || id <= ReachLocked();
}

bool ReplayGate::HasDueKeptLocked() const {
    return !kept_.empty() && DueLocked(kept_.begin()->first);
}

bool ReplayGate::InPieceLocked(std::uint32_t id) const {
    LostMessage probe;
    probe.id = id;
    // Valid only because TakeAnswerLocked and EndReplay leave replay_ sorted.
    return std::binary_search(replay_.begin(), replay_.end(), probe, ById);
}

std::optional<ReplayGate::Held> ReplayGate::NextHeldLocked() {
    // Strictly lower wins, so on equal ids the fetched copy goes first. Both are taken out, and
    // DeliverHeld's Take drops the second. Example: kept {105,130}, replay front 110, reach 150
    // gives 105, then 110.
    const bool kept_first =
        HasDueKeptLocked() && (replay_.empty() || kept_.begin()->first < replay_.front().id);
    if (kept_first)
        return Held{std::move(kept_.extract(kept_.begin()).mapped()), false};
    if (replay_.empty())
        return std::nullopt;
    Held held{std::move(replay_.front()), true};
    replay_.pop_front();
    return held;
}

bool ReplayGate::CanFetchLocked() const {
    // replay_ must be empty: the next piece waits until every message of the last one is handed
    // out.
    return !closed_ && hooks_.fetch && phase_ == Phase::fetching && !fetching_ && replay_.empty();
}

bool ReplayGate::NeedsFetchLocked() const {
    return CanFetchLocked() && !failed_;
}

HRESULT ReplayGate::FetchPiece(std::u16string& error, bool report) {
    Fetch fetch;
    std::int16_t connection = 0;
    std::uint32_t after = 0;
    std::size_t most = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!CanFetchLocked())
            return S_OK; // none wanted, or one under way
        // fetching_ stays set across the unlocked call, so Close waits and no second fetch begins.
        fetching_ = true;
        failed_ = false;
        fetch = hooks_.fetch;
        connection = connection_;
        after = from_;
        most = piece_;
    }
    std::vector<LostMessage> piece;
    HRESULT hr = S_OK;
    for (;;) {
        piece.clear();
        error.clear();
        hr = fetch(connection, after, most, piece, error);
        // The remote layer refuses an answer larger than it may hold for us (the traders of
        // a host share that): half as many fit sooner.
        if (hr != E_OUTOFMEMORY || most <= 1)
            break;
        // Example: 4000 refused gives 2000, then 1000, until an answer fits or most reaches 1.
        most /= 2;
        Note(kFetchFunction, text::FormatW(u"The answer was too large to take; asking for %u "
                                           u"messages at once.",
                                           static_cast<unsigned>(most)));
    }
    return TakePiece(hr, connection, after, most, std::move(piece), error, report);
}

HRESULT ReplayGate::TakePiece(HRESULT hr, std::int16_t connection, std::uint32_t after,
                              std::size_t most, std::vector<LostMessage> piece,
                              const std::u16string& error, bool report) {
    Failure failure;
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        // A piece fetched for a catch-up that ended, or before a new one began, is dropped.
        if (!closed_ && phase_ == Phase::fetching && connection_ == connection && from_ == after &&
            replay_.empty()) {
            // The halved size stays for later pieces until the next BeginReplay.
            piece_ = most;
            if (FAILED(hr)) {
                failed_ = true;
                if (report)
                    failure = hooks_.failure;
            } else {
                const bool short_piece = piece.size() < most;
                TakeAnswerLocked(std::move(piece), short_piece);
            }
        }
        // Cleared and signalled even for a dropped answer, so a waiting Close can go on.
        fetching_ = false;
        changed_.notify_all();
        wake = HasHeldLocked();
    }
    // The Failure hook is called outside the lock.
    if (failure)
        failure(hr, kFetchFunction,
                text::FormatW(u"The trader could not fetch what it missed after id %lu; it "
                              u"fetches it again at its next link check: %s",
                              static_cast<unsigned long>(after), error.c_str()));
    if (wake)
        Wake();
    return hr;
}

void ReplayGate::TakeAnswerLocked(std::vector<LostMessage> piece, bool short_piece) {
    std::stable_sort(piece.begin(), piece.end(), ById);
    for (auto& message : piece)
        message.connection = connection_;
    if (!piece.empty())
        from_ = std::max(from_, piece.back().id);
    replay_.assign(std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
    if (!short_piece)
        return;
    // Something was let go above this piece, so the log still holds more: the catch-up stays in
    // fetching.
    if (let_go_ > from_) {
        if (hooks_.notice)
            hooks_.notice(kFetchFunction, u"More messages came during the catch-up than it "
                                          u"keeps; the trader fetches again after the piece.");
        return;
    }
    // The log held nothing more: what it took since was called back, and is kept.
    phase_ = Phase::last;
    SettleLocked();
}

void ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_)
            return;
        // The given rest joins any piece still undelivered, and from_ moves past it, so
        // DropUnfetchedLocked keeps kept ids up to the highest one replayed.
        for (auto& message : replayed) {
            message.connection = connection_;
            from_ = std::max(from_, message.id);
            replay_.push_back(std::move(message));
        }
        std::stable_sort(replay_.begin(), replay_.end(), ById);
        phase_ = Phase::released;
        failed_ = false;
        DropUnfetchedLocked();
        SettleLocked();
        if (!HasHeldLocked())
            return;
    }
    Wake();
}

void ReplayGate::Release() {
    {
        const std::lock_guard lock(mutex_);
        // Nothing to end when no catch-up is open.
        if (closed_ || phase_ == Phase::live)
            return;
        phase_ = Phase::released;
        failed_ = false;
        DropUnfetchedLocked();
        SettleLocked();
        if (!HasHeldLocked())
            return;
    }
    Wake();
}

void ReplayGate::DropUnfetchedLocked() {
    // Example: reach 300 with kept {290,310} keeps 290 and drops 310.
    kept_.erase(kept_.upper_bound(ReachLocked()), kept_.end());
    let_go_ = 0;
}

std::size_t ReplayGate::DeliverHeld(std::size_t most, bool fetch) {
    if (fetch) {
        std::u16string error;
        FetchWanted(error);
    }
    // Taken after the fetch, so one worker fetching does not block another from delivering. Two
    // batches cannot interleave out of id order.
    const std::lock_guard taking(taking_mutex_);
    std::vector<Held> batch;
    std::size_t taken = 0;
    {
        const std::lock_guard lock(mutex_);
        if (closed_)
            return 0;
        // taken counts duplicates dropped by Take, so it can be nonzero with an empty batch.
        for (; taken < most; ++taken) {
            auto next = NextHeldLocked();
            if (!next)
                break;
            if (PassedOf(connection_).Take(next->message.id))
                batch.push_back(std::move(*next));
        }
        if (batch.empty()) {
            SettleLocked();
            return taken;
        }
        ++delivering_;
        // handing_ stops SettleLocked from going live while the batch is out, so Live cannot
        // deliver a newer callback ahead of it.
        handing_ = true;
    }
    for (auto& held : batch)
        deliver_(std::move(held.message), held.replayed);
    {
        const std::lock_guard lock(mutex_);
        handing_ = false;
        SettleLocked();
    }
    Delivered();
    return taken;
}

void ReplayGate::Delivered() {
    const std::lock_guard lock(mutex_);
    // Close waits for this count to reach 0.
    if (--delivering_ == 0)
        changed_.notify_all();
}

bool ReplayGate::HasHeld() const {
    const std::lock_guard lock(mutex_);
    return HasHeldLocked();
}

bool ReplayGate::NeedsFetch() const {
    const std::lock_guard lock(mutex_);
    return NeedsFetchLocked();
}

bool ReplayGate::HasHeldLocked() const {
    // A wanted fetch counts as work, so the worker wakes to fetch.
    return !closed_ && (!replay_.empty() || HasDueKeptLocked() || NeedsFetchLocked());
}

void ReplayGate::SettleLocked() {
    // Not while a batch is handed on: a callback delivered at once could overtake it.
    if ((phase_ == Phase::last || phase_ == Phase::released) && replay_.empty() && kept_.empty() &&
        !handing_) {
        phase_ = Phase::live;
        changed_.notify_all();
    }
}

bool ReplayGate::CaughtUp() const {
    const std::lock_guard lock(mutex_);
    return closed_ || phase_ == Phase::live;
}

bool ReplayGate::AwaitCaughtUp(Clock::time_point until) const {
    std::unique_lock lock(mutex_);
    // Returns the caught-up state when the wait ends, true or false at the deadline.
    return changed_.wait_until(lock, until, [&] { return closed_ || phase_ == Phase::live; });
}

void ReplayGate::Close() {
    std::unique_lock lock(mutex_);
    // No fetch begins from here on; the one under way uses the link.
    hooks_ = {};
    changed_.wait(lock, [&] { return !fetching_; });
    closed_ = true;
    replay_.clear();
    kept_.clear();
    phase_ = Phase::live;
    failed_ = false;
    changed_.notify_all();
    // The deliveries under way reach the link's owner, which goes once this returns.
    changed_.wait(lock, [&] { return delivering_ == 0; });
}

void ReplayGate::Wake() const {
    // The hook is copied under the lock and called outside it, so it may call back into the gate.
    Waiting wake;
    {
        const std::lock_guard lock(mutex_);
        wake = hooks_.waiting;
    }
    if (wake)
        wake();
}

} // namespace mvr::trader
