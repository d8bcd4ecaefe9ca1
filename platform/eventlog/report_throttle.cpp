#include "platform/eventlog/report_throttle.h"

#include "platform/text/format.h"

#include <algorithm>
#include <utility>

namespace mvr::eventlog {
namespace {

// The text's code units as they lie in memory: a key only ever compared with itself.
std::string_view Bytes(std::u16string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

} // namespace

ReportThrottle::ReportThrottle(std::size_t burst, Clock::duration window, std::size_t max_keys,
                               std::size_t max_details)
    : burst_(std::max<std::size_t>(burst, 1)), window_(window),
      max_keys_(std::max<std::size_t>(max_keys, 1)),
      max_details_(std::max<std::size_t>(max_details, 1)) {}

std::optional<std::uint64_t> ReportThrottle::Admit(std::string_view key, Clock::time_point now) {
    return Admit(key, {}, now);
}

std::optional<std::uint64_t> ReportThrottle::Admit(std::string_view kind, std::string_view detail,
                                                   Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    Kind& k = KindOf(kind, now);
    Window& w = WindowOf(k, detail, now);
    // The shared window's count belongs to the kind: any of its reports says it.
    return Pass(w, &w == &k.shared ? k.carried : w.held_back, k.carried, now);
}

void ReportThrottle::Unwritten(std::string_view key, std::uint64_t held_back) {
    Unwritten(key, {}, held_back);
}

void ReportThrottle::Unwritten(std::string_view kind, std::string_view detail,
                               std::uint64_t held_back) {
    const std::lock_guard lock(mutex_);
    Kind* k = FindKind(kind);
    if (k == nullptr)
        k = &beyond_;
    const auto found = k->details.find(std::string(detail));
    Window& w = found != k->details.end() ? found->second : k->shared;
    if (w.sent > 0)
        --w.sent;
    (&w == &k->shared ? k->carried : w.held_back) += held_back + 1;
}

std::optional<std::uint64_t> ReportThrottle::AdmitText(std::u16string_view text,
                                                       Clock::time_point now) {
    return Admit(Bytes(text), {}, now);
}

std::optional<std::uint64_t>
ReportThrottle::AdmitText(std::string_view kind, std::u16string_view text, Clock::time_point now) {
    return Admit(kind, Bytes(text), now);
}

std::optional<std::u16string> ReportThrottle::TextToReport(std::u16string_view text,
                                                           Clock::time_point now) {
    if (const auto held_back = AdmitText(text, now))
        return WithHeldBack(text, *held_back);
    return std::nullopt;
}

std::optional<std::u16string> ReportThrottle::TextToReport(std::string_view kind,
                                                           std::u16string_view text,
                                                           Clock::time_point now) {
    if (const auto held_back = AdmitText(kind, text, now))
        return WithHeldBack(text, *held_back);
    return std::nullopt;
}

bool ReportThrottle::Closed(const Window& w, Clock::time_point now) const {
    return w.sent == 0 || now - w.start >= window_;
}

ReportThrottle::Kind* ReportThrottle::FindKind(std::string_view kind) {
    const auto found = kinds_.find(std::string(kind));
    return found != kinds_.end() ? &found->second : nullptr;
}

ReportThrottle::Kind& ReportThrottle::KindOf(std::string_view kind, Clock::time_point now) {
    if (Kind* found = FindKind(kind))
        return *found;
    if (kinds_.size() >= max_keys_)
        DropClosedKinds(now);
    if (kinds_.size() >= max_keys_)
        return beyond_;
    return kinds_.emplace(std::string(kind), Kind{}).first->second;
}

ReportThrottle::Window& ReportThrottle::WindowOf(Kind& kind, std::string_view detail,
                                                 Clock::time_point now) {
    if (&kind == &beyond_)
        return kind.shared; // kinds beyond the bound keep no details
    if (const auto found = kind.details.find(std::string(detail)); found != kind.details.end())
        return found->second;
    if (kind.details.size() >= max_details_)
        DropClosedDetails(kind, now);
    if (kind.details.size() >= max_details_)
        return kind.shared;
    return kind.details.emplace(std::string(detail), Window{}).first->second;
}

std::optional<std::uint64_t> ReportThrottle::Pass(Window& w, std::uint64_t& held_back,
                                                  std::uint64_t& carried, Clock::time_point now) {
    if (Closed(w, now)) {
        w.start = now;
        w.sent = 0;
    }
    if (w.sent >= burst_) {
        ++held_back;
        return std::nullopt;
    }
    ++w.sent;
    return std::exchange(w.held_back, 0) + std::exchange(carried, 0);
}

// A detail whose window has ended goes; what it held back stays with its kind.
void ReportThrottle::DropClosedDetails(Kind& kind, Clock::time_point now) {
    std::erase_if(kind.details, [&](const auto& entry) {
        if (!Closed(entry.second, now))
            return false;
        kind.carried += entry.second.held_back;
        return true;
    });
}

// A kind none of whose windows is open goes; what it held back stays with the kinds beyond
// the bound, the only place left to say it.
void ReportThrottle::DropClosedKinds(Clock::time_point now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& kind = it->second;
        DropClosedDetails(kind, now);
        if (!kind.details.empty() || !Closed(kind.shared, now)) {
            ++it;
            continue;
        }
        beyond_.carried += kind.carried;
        it = kinds_.erase(it);
    }
}

std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back) {
    std::u16string out(text);
    if (held_back != 0)
        mvr::text::FormatTo(out, u" (%llu more like this held back)",
                            static_cast<unsigned long long>(held_back));
    return out;
}

} // namespace mvr::eventlog
