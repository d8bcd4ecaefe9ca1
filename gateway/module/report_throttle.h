#pragma once
// Keeps a report that can repeat without end (a line that fails again at every attempt, a
// peer that sends bad rows at every poll) from flooding the event log: under one key, at
// most `burst` reports go out in a window; the rest are counted, and the next one let
// through says how many were held back. What is held back still belongs in the trace log;
// the caller writes it there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mvr4 {

class ReportThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Keys are few (a connection and a cause); past this many the stalest is forgotten.
    static constexpr std::size_t kMaxKeys = 64;

    ReportThrottle(std::size_t burst, std::chrono::milliseconds window,
                   Clock clock = &std::chrono::steady_clock::now);

    // Whether a report under `key` may go out now. When it may, `held_back` is the number of
    // reports under that key held back since the last one went out.
    bool Admit(std::string_view key, std::uint64_t& held_back);

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t sent = 0;
        std::uint64_t held_back = 0;
    };
    void ForgetStalest();

    const std::size_t burst_;
    const std::chrono::milliseconds window_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
};

// `text` as it goes out after `held_back` reports like it were held back.
std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back);

// The throttle of the reports that say why an exchange line is down or what it refused: one
// per component, shared by all its objects, as a transport object lasts only one line.
ReportThrottle& LineCauseThrottle();
// Whether a report of why a line is down, under `key`, goes to the event log now; when it
// does, `text` gains the count held back before it.
bool AdmitLineCause(std::string_view key, std::u16string& text);

} // namespace mvr4
