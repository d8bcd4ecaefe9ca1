#pragma once
// Lets through at most a few identical texts per time window. Refusals that anyone who
// can reach an endpoint may provoke are reported through it, so repeating them cannot
// flood the event log or the administrators.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mvr4::server {

class ReportLimiter {
public:
    using Clock = std::chrono::steady_clock;

    ReportLimiter(std::size_t per_window, Clock::duration window, std::size_t max_texts = 256)
        : per_window_(per_window), window_(window), max_texts_(max_texts) {}

    // True when `text` may be reported now.
    bool Allow(std::u16string_view text, Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        std::size_t count = 0;
    };
    void DropExpired(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::u16string, Window> windows_;
    std::size_t per_window_;
    Clock::duration window_;
    std::size_t max_texts_;
};

// The refusals anyone who reaches the gateway can provoke without being admitted (an
// unencrypted call, a call of an object from before a restart, a security alert, a
// stranger at the standby port): a few of each text per minute, for the whole process.
ReportLimiter& CallerRefusals();

} // namespace mvr4::server
