/*
 * Keeps one window per distinct text in a map capped at max_texts; a new text is refused only when
 * the cap still holds after expired windows are dropped.
 */
#include "gateway/service/clients/report_limiter.h"

#include <iterator>

namespace mvr4::server {

bool ReportLimiter::Allow(std::u16string_view text, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(std::u16string(text));
    if (found == windows_.end()) {
        if (windows_.size() >= max_texts_)
            DropExpired(now);
        if (windows_.size() >= max_texts_)
            return false; // every slot is busy with a text being repeated right now
        windows_.emplace(std::u16string(text), Window{now, 1});
        return true;
    }
    Window& w = found->second;
    // An elapsed window restarts; with per_window 3, the fourth repeat inside one window is
    // refused.
    if (now - w.start >= window_)
        w = Window{now, 0};
    return ++w.count <= per_window_;
}

ReportLimiter& CallerRefusals() {
    // Built once on first use and shared by every caller.
    static ReportLimiter limiter(3, std::chrono::minutes(1));
    return limiter;
}

void ReportLimiter::DropExpired(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();)
        it = now - it->second.start >= window_ ? windows_.erase(it) : std::next(it);
}

} // namespace mvr4::server
