#include "components/trader-gateway/replay_gate.h"

#include "platform/text/format.h"

#include <algorithm>
#include <utility>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kFetchFunction = u"GetLostMessages";

void SortById(std::vector<LostMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LostMessage& a, const LostMessage& b) { return a.id < b.id; });
}

// A replayed message's connection comes raised by 1000; its numbers are its connection's.
std::int16_t MarkOf(std::int16_t connection) {
    return connection >= kReplayedConnection
               ? static_cast<std::int16_t>(connection - kReplayedConnection)
               : connection;
}

} // namespace

ReplayGate::ReplayGate(Deliver deliver) : ReplayGate(std::move(deliver), Hooks{}) {}

ReplayGate::ReplayGate(Deliver deliver, Hooks hooks, CatchUpLimits limits)
    : deliver_(std::move(deliver)), hooks_(std::move(hooks)), limits_(limits),
      piece_(std::max<std::size_t>(limits.piece, 1)) {}

bool ReplayGate::Replayed(std::int16_t connection) const {
    return holding_ && MarkOf(connection) == replay_connection_;
}

bool ReplayGate::Deliverable(std::uint32_t held_id) const {
    return !awaiting_ && (complete_ || held_id <= fetched_);
}

HRESULT ReplayGate::Live(LostMessage message) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!deliver_)
                return S_OK;
            if (Replayed(message.connection)) {
                if (held_.size() < limits_.held) {
                    const auto id = message.id;
                    held_.emplace(id, std::move(message));
                    const bool deliverable = Deliverable(id);
                    lock.unlock();
                    if (deliverable)
                        Wake();
                    return S_OK;
                }
                if (!hooks_.fetch) {
                    // Nothing would bring it again: the gateway keeps it for a replay.
                    lock.unlock();
                    Note(u"NewDataMessage", u"The catch-up holds all it may; the callback is "
                                            u"refused and the message left to a replay.");
                    return RPC_E_TIMEOUT;
                }
                // A piece fetched after this one began brings it: the replay goes on until
                // such a piece comes back short.
                let_go_ = true;
                complete_ = false;
                replaying_ = true;
                const bool first = !std::exchange(said_let_go_, true);
                const bool fetch = NeedsFetchLocked();
                lock.unlock();
                if (first)
                    Note(u"NewDataMessage", u"The catch-up holds all it may; callbacks are let go "
                                            u"and their messages fetched with the rest of the "
                                            u"replay.");
                if (fetch)
                    Wake();
                return S_OK;
            }
        }
        const std::lock_guard delivery(delivery_mutex_);
        {
            // A hold begun meanwhile keeps this one behind its replay too.
            const std::lock_guard lock(mutex_);
            if (Replayed(message.connection))
                continue;
        }
        return DeliverLocked(std::move(message), false);
    }
}

void ReplayGate::Note(std::u16string_view function, std::u16string_view text) {
    const std::lock_guard lock(mutex_);
    if (hooks_.notice)
        hooks_.notice(function, text);
}

bool ReplayGate::Ended() const {
    const std::lock_guard lock(mutex_);
    return !deliver_ || (hooks_.ended && hooks_.ended());
}

void ReplayGate::Hold(std::int16_t connection) {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    ++round_;
    holding_ = awaiting_ = replaying_ = true;
    complete_ = fetching_ = failed_ = let_go_ = said_let_go_ = false;
    replay_connection_ = MarkOf(connection);
}

void ReplayGate::BeginReplay(std::int16_t connection, std::uint32_t after) {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    ++round_;
    holding_ = awaiting_ = replaying_ = true;
    complete_ = fetching_ = failed_ = let_go_ = said_let_go_ = false;
    piece_ = std::max<std::size_t>(limits_.piece, 1);
    replay_connection_ = MarkOf(connection);
    replay_.clear();
    fetched_ = after;
    // The trader's mark, not a higher one of ours: a message we passed on that the trader
    // did not take (its reply road was stuck) must come again.
    last_[replay_connection_] = after;
}

HRESULT ReplayGate::FetchNext(std::u16string& error) {
    return FetchPiece(error, true, false);
}

HRESULT ReplayGate::FetchAgain(std::u16string& error) {
    {
        const std::lock_guard lock(mutex_);
        if (!failed_)
            return S_OK;
    }
    return FetchPiece(error, true, false);
}

bool ReplayGate::Stalled() const {
    const std::lock_guard lock(mutex_);
    return deliver_ && failed_;
}

HRESULT ReplayGate::FetchPiece(std::u16string& error, bool wait, bool report) {
    std::unique_lock fetching(fetch_mutex_, std::defer_lock);
    if (wait)
        fetching.lock();
    else if (!fetching.try_lock())
        return S_OK; // another fetch is under way
    Fetch fetch;
    std::int16_t connection = 0;
    std::uint32_t after = 0;
    std::size_t most = 0;
    std::uint64_t round = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!deliver_ || !hooks_.fetch || !holding_ || complete_ || !replay_.empty())
            return S_OK;
        fetching_ = true;
        failed_ = let_go_ = false;
        fetch = hooks_.fetch;
        connection = replay_connection_;
        after = fetched_;
        most = piece_;
        round = round_;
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
        most /= 2;
        Note(kFetchFunction, text::FormatW(u"The answer was too large to take; asking for %u "
                                           u"messages at once.",
                                           static_cast<unsigned>(most)));
    }
    Failure failure;
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        if (round != round_ || !deliver_)
            return hr; // a new replay began, or the gate closed, meanwhile
        fetching_ = false;
        piece_ = most;
        if (FAILED(hr)) {
            failed_ = true;
            awaiting_ = false;
            if (report)
                failure = hooks_.failure;
        } else {
            const bool complete = piece.size() < most && !let_go_;
            TakePieceLocked(std::move(piece), complete);
        }
        wake = HasHeldLocked();
    }
    if (failure)
        failure(hr, kFetchFunction,
                text::FormatW(u"The trader could not fetch what it missed after id %lu; it "
                              u"fetches it again at its next link check: %s",
                              static_cast<unsigned long>(after), error.c_str()));
    if (wake)
        Wake();
    return hr;
}

void ReplayGate::TakePieceLocked(std::vector<LostMessage> piece, bool complete) {
    SortById(piece);
    for (auto& message : piece) {
        message.connection = replay_connection_;
        fetched_ = std::max(fetched_, message.id);
        replay_.push_back(std::move(message));
    }
    awaiting_ = false;
    complete_ = complete;
    SettleLocked();
}

void ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    {
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return;
        ++round_;
        fetching_ = failed_ = false;
        holding_ = holding_ || !replayed.empty();
        TakePieceLocked(std::move(replayed), true);
        if (!HasHeldLocked())
            return;
    }
    Wake();
}

void ReplayGate::Release() {
    {
        const std::lock_guard delivery(delivery_mutex_);
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return;
        ++round_;
        if (holding_ && !complete_) {
            // Nothing past what the replay fetched may pass before the next replay brings it.
            if (awaiting_)
                held_.clear();
            else
                held_.erase(held_.upper_bound(fetched_), held_.end());
        }
        fetching_ = failed_ = awaiting_ = false;
        complete_ = true;
        SettleLocked();
        if (!HasHeldLocked())
            return;
    }
    Wake();
}

std::size_t ReplayGate::DeliverHeld(std::size_t most, bool fetch) {
    if (fetch) {
        std::u16string error;
        FetchWanted(error);
    }
    const std::lock_guard delivery(delivery_mutex_);
    std::vector<std::pair<LostMessage, bool>> taken;
    {
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return 0;
        taken.reserve(most);
        // The lower id first; a replayed one before a live one of the same id, which the
        // mark then drops. A held one waits until the replay has fetched through its id.
        while (taken.size() < most) {
            const bool held = !held_.empty() && Deliverable(held_.begin()->first);
            if (!replay_.empty() && (!held || replay_.front().id <= held_.begin()->first)) {
                taken.emplace_back(std::move(replay_.front()), true);
                replay_.pop_front();
            } else if (held) {
                taken.emplace_back(std::move(held_.begin()->second), false);
                held_.erase(held_.begin());
            } else {
                break;
            }
        }
    }
    for (auto& [message, replayed] : taken)
        DeliverLocked(std::move(message), replayed);
    const std::lock_guard lock(mutex_);
    SettleLocked();
    return taken.size();
}

bool ReplayGate::HasHeld() const {
    const std::lock_guard lock(mutex_);
    return HasHeldLocked();
}

bool ReplayGate::NeedsFetch() const {
    const std::lock_guard lock(mutex_);
    return NeedsFetchLocked();
}

HRESULT ReplayGate::FetchWanted(std::u16string& error) {
    if (!NeedsFetch())
        return S_OK;
    return FetchPiece(error, false, true);
}

bool ReplayGate::NeedsFetchLocked() const {
    return deliver_ && hooks_.fetch && holding_ && !awaiting_ && !complete_ && !failed_ &&
           !fetching_ && replay_.empty();
}

bool ReplayGate::HasHeldLocked() const {
    if (!deliver_ || awaiting_)
        return false;
    return !replay_.empty() || (!held_.empty() && Deliverable(held_.begin()->first)) ||
           NeedsFetchLocked();
}

void ReplayGate::SettleLocked() {
    if (replaying_ && !awaiting_ && complete_ && replay_.empty()) {
        replaying_ = false;
        caught_.notify_all();
    }
    if (holding_ && !replaying_ && held_.empty())
        holding_ = false;
}

bool ReplayGate::CaughtUp() const {
    const std::lock_guard lock(mutex_);
    return !replaying_ || !deliver_;
}

bool ReplayGate::AwaitCaughtUp(Clock::time_point until) const {
    std::unique_lock lock(mutex_);
    return caught_.wait_until(lock, until, [&] { return !replaying_ || !deliver_; });
}

std::size_t ReplayGate::HeldCount() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

std::uint32_t ReplayGate::LastDelivered(std::int16_t connection) const {
    const std::lock_guard delivery(delivery_mutex_);
    const auto found = last_.find(MarkOf(connection));
    return found == last_.end() ? 0 : found->second;
}

void ReplayGate::Close() {
    const std::lock_guard fetching(fetch_mutex_);
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    ++round_;
    deliver_ = nullptr;
    hooks_ = {};
    held_.clear();
    replay_.clear();
    holding_ = awaiting_ = replaying_ = fetching_ = failed_ = false;
    caught_.notify_all();
}

void ReplayGate::Wake() const {
    Waiting wake;
    {
        const std::lock_guard lock(mutex_);
        wake = hooks_.waiting;
    }
    if (wake)
        wake();
}

HRESULT ReplayGate::DeliverLocked(LostMessage message, bool replayed) {
    if (!deliver_)
        return S_OK;
    // An administrator also gets the client's own texts back, with ids from another count
    // (the gateway sets their top bit): taking their place would drop every reply after.
    if (!replayed && message.sent == VARIANT_TRUE)
        return deliver_(std::move(message), replayed);
    auto& last = last_[MarkOf(message.connection)];
    if (message.id <= last)
        return S_OK;
    last = message.id;
    return deliver_(std::move(message), replayed);
}

} // namespace mvr::trader
