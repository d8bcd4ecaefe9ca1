/*
 * Grants the turn to walk a log to one query at a time. Take counts the query in, then waits in
 * rounds of the bound; the Turn's destructor calls Release, which frees the turn, counts a move
 * and wakes one waiter, and Step counts a move per record read. End sets the flag, wakes every
 * waiter and waits, bounded, until inside_ reaches zero.
 */
#include "gateway/service/clients/query_turns.h"

#include "gateway/module/kov_module.h"

namespace mvr4::server {

std::u16string QueryFailureText(HRESULT hr, std::u16string_view text) {
    if (hr == QueryTurns::kBusy)
        return u"*S* The server is busy with other message log queries; try again later.";
    if (hr == QueryTurns::kEnded)
        return u"*S* The message log query was ended: the Service Module is going down.";
    return std::u16string(text);
}

HRESULT QueryTurns::Report(mvr4::CKOVModule& module, HRESULT why, std::u16string_view query) const {
    if (why == kEnded)
        return module.Error(why,
                            u"KOV_ServiceModule::%s: The service module is going down; the "
                            u"query was ended.",
                            query);
    // The bound is rounded up to whole seconds: a 1500 ms bound reads as 2 s.
    return module.Error(why,
                        u"KOV_ServiceModule::%s: Another query is still running, and none has "
                        u"moved for %d s.",
                        query, static_cast<int>((bound_.count() + 999) / 1000));
}

QueryTurns::Turn::~Turn() {
    if (turns_)
        turns_->Release();
}

bool QueryTurns::Turn::Step() {
    turns_->moves_.fetch_add(1, std::memory_order_relaxed);
    return !turns_->Ended();
}

QueryTurns::Turn QueryTurns::Take() {
    std::unique_lock lock(mutex_);
    ++inside_;
    std::uint64_t seen = Moves();
    for (;;) {
        // Ended is checked before the turn is taken, so no turn is granted once End has run.
        if (free_.wait_for(lock, bound_, [this] { return !held_ || Ended(); })) {
            if (Ended()) {
                Leave();
                return Turn(nullptr, kEnded);
            }
            held_ = true;
            return Turn(this, S_OK);
        }
        // Refused only once the queries ahead have not moved for a whole bound.
        const std::uint64_t now = Moves();
        // An unchanged count refuses; any record read or turn passed on during the round grants
        // another round of waiting.
        if (now == seen) {
            Leave();
            return Turn(nullptr, kBusy);
        }
        seen = now;
    }
}

void QueryTurns::End(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    ended_.store(true, std::memory_order_relaxed);
    free_.notify_all();
    left_.wait_for(lock, bound, [this] { return inside_ == 0; });
}

void QueryTurns::Leave() {
    if (--inside_ == 0)
        left_.notify_all();
}

void QueryTurns::Release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        moves_.fetch_add(1, std::memory_order_relaxed);
        // The holder stays counted in inside_ until here, so End waits for it too.
        Leave();
    }
    free_.notify_one();
}

} // namespace mvr4::server
