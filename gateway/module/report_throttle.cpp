/*
 * Implements a per-key fixed-window throttle. Each key holds the start of its window, the reports
 * sent in it, and those held back since the last one went out. Admit reads the clock before
 * locking, restarts a window once it has lasted window_, and lets a report through while fewer
 * than burst_ have gone out in it. A report let through takes the held-back count and clears it,
 * and WithHeldBack appends that count to the text. AdmitLineCause applies this with one shared
 * throttle.
 */
#include "gateway/module/report_throttle.h"

#include "platform/text/format.h"

#include <algorithm>
#include <utility>

namespace mvr4 {
namespace {

// Three reports of one cause a minute say what is wrong; more only bury the other entries.
constexpr std::size_t kLineCauseBurst = 3;
constexpr std::chrono::minutes kLineCauseWindow{1};

} // namespace

ReportThrottle::ReportThrottle(std::size_t burst, std::chrono::milliseconds window, Clock clock)
    : burst_(std::max<std::size_t>(burst, 1)), window_(window), clock_(std::move(clock)) {}

bool ReportThrottle::Admit(std::string_view key, std::uint64_t& held_back) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = windows_.find(key);
    if (found == windows_.end()) {
        // A new key at the 64-key limit evicts the key whose window started earliest, and that
        // key's held-back count is lost.
        if (windows_.size() >= kMaxKeys)
            ForgetStalest();
        found = windows_.emplace(std::string(key), Window{now}).first;
    }
    Window& w = found->second;
    // With burst 3 and a one-minute window: reports at 0 s, 10 s and 20 s go out; those at 30 s
    // and 40 s are held (held_back 2); at 61 s the window restarts, the report goes out, and it
    // carries 2.
    if (now - w.start >= window_) {
        w.start = now;
        w.sent = 0;
    }
    if (w.sent >= burst_) {
        ++w.held_back;
        return false;
    }
    ++w.sent;
    held_back = std::exchange(w.held_back, 0);
    return true;
}

void ReportThrottle::ForgetStalest() {
    const auto stalest =
        std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
            return a.second.start < b.second.start;
        });
    if (stalest != windows_.end())
        windows_.erase(stalest);
}

std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back) {
    std::u16string out(text);
    // A count of zero leaves the text unchanged.
    if (held_back != 0)
        mvr::text::FormatTo(out, u" (%llu more like this held back)",
                            static_cast<unsigned long long>(held_back));
    return out;
}

ReportThrottle& LineCauseThrottle() {
    // A function-local static, initialised once even under concurrent first calls.
    static ReportThrottle throttle(kLineCauseBurst, kLineCauseWindow);
    return throttle;
}

bool AdmitLineCause(std::string_view key, std::u16string& text) {
    std::uint64_t held_back = 0;
    if (!LineCauseThrottle().Admit(key, held_back))
        return false;
    text = WithHeldBack(text, held_back);
    return true;
}

} // namespace mvr4
