#pragma once
// Whose turn it is to walk a data log. A day's answer can be hundreds of MiB and is held
// several times while it is built, so the message-log queries walk one at a time; each waits
// for its turn while the queries ahead of it move (the one walking reads records, or its
// turn passes on), and gives up only once nothing has moved for a whole bound, so a query
// behind others that are progressing is never refused for their number. When the run ends
// the queries end with it: the one walking stops at its next record, those waiting are
// answered at once, and every later one is refused.
#include "interfaces/gateway_errors.h"
#include "platform/base/hresult.h"
#include "platform/base/win32_error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace mvr4 {
class CKOVModule;
}

namespace mvr4::server {

// What a client is told of a query that failed with `hr`: `text`, the operation's own, or,
// when the query was refused or ended for a reason of this class's (busy, ended), that
// reason.
std::u16string QueryFailureText(HRESULT hr, std::u16string_view text);

class QueryTurns {
public:
    // Why a query found no turn.
    static constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);
    // As every call while the service module is down.
    static constexpr HRESULT kEnded = KOV_E_ILLEGAL_STATE;

    explicit QueryTurns(std::chrono::milliseconds bound) : bound_(bound) {}

    // A query's turn, for as long as it lives (none when Take found none).
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : turns_(std::exchange(other.turns_, nullptr)), why_(other.why_) {}
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;

        // S_OK with the turn; kBusy or kEnded without one.
        HRESULT Why() const { return why_; }
        // One more record read: true while the query may go on, false once the run has ended.
        bool Step();

    private:
        friend class QueryTurns;
        Turn(QueryTurns* turns, HRESULT why) : turns_(turns), why_(why) {}
        QueryTurns* turns_; // null without the turn
        HRESULT why_;
    };

    // Waits for this query's turn (see above).
    Turn Take();
    // The run ends: no query walks or waits on. Returns once every query has left its turn or
    // its wait (answered), or after `bound`.
    void End(std::chrono::milliseconds bound);
    bool Ended() const { return ended_.load(std::memory_order_relaxed); }
    // Records read under a turn, and turns passed on, so far: how the waiting queries see
    // the ones ahead move.
    std::uint64_t Moves() const { return moves_.load(std::memory_order_relaxed); }
    // Reports to `module` why the query `query` ("LogGetMessages(user)") found no turn or was
    // ended (`why`: kBusy or kEnded), and returns `why`.
    HRESULT Report(mvr4::CKOVModule& module, HRESULT why, std::u16string_view query) const;

private:
    void Release();
    // With the lock held: a query without a turn leaves.
    void Leave();

    const std::chrono::milliseconds bound_;
    std::mutex mutex_;
    std::condition_variable free_; // a turn is free, or the run ended
    std::condition_variable left_; // a query left its turn or its wait
    bool held_ = false;
    std::size_t inside_ = 0; // queries holding or waiting for a turn
    std::atomic<bool> ended_{false};
    std::atomic<std::uint64_t> moves_{0}; // records read under a turn, and turns passed on
};

} // namespace mvr4::server
