#include "platform/eventlog/report_throttle.h"

#include "platform/text/format.h"

#include <algorithm>
#include <utility>

namespace mvr::eventlog {

ReportThrottle::ReportThrottle(std::size_t burst, Clock::duration window, std::size_t max_keys)
    : burst_(std::max<std::size_t>(burst, 1)), window_(window),
      max_keys_(std::max<std::size_t>(max_keys, 1)) {}

std::optional<std::uint64_t> ReportThrottle::Admit(std::string_view key, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto found = windows_.find(std::string(key));
    if (found == windows_.end()) {
        if (windows_.size() >= max_keys_)
            DropClosed(now);
        if (windows_.size() >= max_keys_)
            return std::nullopt; // every key is being repeated right now
        found = windows_.emplace(std::string(key), Window{now}).first;
    }
    Window& w = found->second;
    if (now - w.start >= window_) {
        w.start = now;
        w.sent = 0;
    }
    if (w.sent >= burst_) {
        ++w.held_back;
        return std::nullopt;
    }
    ++w.sent;
    return std::exchange(w.held_back, 0);
}

void ReportThrottle::Unwritten(std::string_view key, std::uint64_t held_back) {
    const std::lock_guard lock(mutex_);
    const auto found = windows_.find(std::string(key));
    if (found == windows_.end())
        return;
    Window& w = found->second;
    if (w.sent > 0)
        --w.sent;
    w.held_back += held_back + 1;
}

std::optional<std::uint64_t> ReportThrottle::AdmitText(std::u16string_view text,
                                                       Clock::time_point now) {
    // The text's code units as they lie in memory: a key only ever compared with itself.
    return Admit(std::string_view(reinterpret_cast<const char*>(text.data()),
                                  text.size() * sizeof(char16_t)),
                 now);
}

void ReportThrottle::DropClosed(Clock::time_point now) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= window_; });
}

std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back) {
    std::u16string out(text);
    if (held_back != 0)
        mvr::text::FormatTo(out, u" (%llu more like this held back)",
                            static_cast<unsigned long long>(held_back));
    return out;
}

} // namespace mvr::eventlog
