#pragma once
// Requests of the exchange that the session answers on its connection's worker. While one
// waits to run, those that follow join it, so a flood of them keeps at most one task of
// each kind queued and the worker never falls behind: a resend covers every resend asked
// for meanwhile (it runs to the end of what was sent), the answer to a 508 goes once after
// it, and a frame asked for again is sent once however often it was asked for.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace mvr4::server {

// A resend from the lowest number asked for (508, 509, 570) and, when a 508 asked for it,
// the last-received answer after it.
class PendingSync {
public:
    struct Work {
        std::optional<std::uint32_t> resend_from;
        bool answer = false;
        std::uint32_t joined = 0; // requests that joined the first one
    };
    // True when nothing waited, so the caller posts the task that takes the work.
    bool Add(std::optional<std::uint32_t> resend_from, bool answer);
    // What waits; the next Add starts anew.
    Work Take();

private:
    std::mutex mutex_;
    bool waiting_ = false;
    Work work_;
};

// The range the session asks the exchange to send again for gaps in what it received.
class PendingRetransmit {
public:
    struct Work {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        std::uint32_t joined = 0;
    };
    bool Add(std::uint32_t from, std::uint32_t to);
    Work Take();

private:
    std::mutex mutex_;
    bool waiting_ = false;
    Work work_;
};

// Single frames the exchange asks to have sent again unchanged (540).
class PendingFrames {
public:
    // Distinct numbers that may wait at once; more are dropped, with a report.
    static constexpr std::size_t kMaxWaiting = 4096;
    enum class Added { post, joined, dropped };
    Added Add(std::uint32_t n);
    // The numbers waiting, lowest first; the next Add starts anew.
    std::vector<std::uint32_t> Take();

private:
    std::mutex mutex_;
    std::set<std::uint32_t> waiting_;
};

} // namespace mvr4::server
