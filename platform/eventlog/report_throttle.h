#pragma once
// Keeps a report that can repeat without end (a line that fails at every attempt, a peer
// that keeps sending what is refused, a stranger who keeps calling) from flooding the event
// log: under one key, at most `burst` reports go out in a window; the rest are counted, and
// the next one let through learns how many were held back. What is held back still belongs
// in the trace log; the caller writes it there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mvr::eventlog {

class ReportThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Keys beyond `max_keys` whose window is still open are refused rather than tracked, so
    // a caller who makes up a new key for every report cannot grow the table or slip past.
    ReportThrottle(std::size_t burst, Clock::duration window, std::size_t max_keys = 256);

    // When a report under `key` may go out at `now`: how many under that key were held back
    // since the last one went out. Otherwise nullopt, and this one is counted as held back.
    std::optional<std::uint64_t> Admit(std::string_view key = {},
                                       Clock::time_point now = Clock::now());
    // A report let through under `key` that could not be written (it carried `held_back`):
    // its place in the window is given back, and it and those it carried are counted as
    // held back, for the next report to say.
    void Unwritten(std::string_view key, std::uint64_t held_back);
    // The same with a report's own text as its key.
    std::optional<std::uint64_t> AdmitText(std::u16string_view text,
                                           Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        std::size_t sent = 0;
        std::uint64_t held_back = 0;
    };
    void DropClosed(Clock::time_point now);

    const std::size_t burst_;
    const Clock::duration window_;
    const std::size_t max_keys_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

// `text` as it goes out after `held_back` reports like it were held back.
std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back);

} // namespace mvr::eventlog
