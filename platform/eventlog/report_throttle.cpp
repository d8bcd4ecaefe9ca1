/*
 * Rate-limits repeated reports by a two-level key: a kind, looked up in kinds_, and a detail,
 * looked up in that kind's own map, each resolving to a Window that counts reports sent and held
 * back since the window's start. Every public call takes the one mutex and finds or creates the
 * window, first dropping closed entries at a bound and then falling back to the kind's shared
 * window or to beyond_. Pass then lets the report through or counts it. Kinds that were given a
 * text (apart) keep each count in its own window; other kinds pool their shared-window count in
 * carried, which the next report let through anywhere in the kind says. TakeUnsaid and NextUnsaid
 * scan every window for counts that no report has said, and the Unwritten overloads put back
 * counts that could not be written.
 */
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

// Zero bounds are raised to one, so at least one report per window goes out and each table holds
// at least one entry.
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
    return AdmitReport(kind, detail, {}, now);
}

std::optional<std::uint64_t> ReportThrottle::AdmitReport(std::string_view kind,
                                                         std::string_view detail,
                                                         std::string_view text,
                                                         Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    Kind& k = KindOf(kind, now);
    // A non-empty text marks the kind apart for good; beyond_ is never marked, because its window
    // is shared among unrelated kinds.
    if (!text.empty() && &k != &beyond_)
        k.apart = true;
    Window& w = WindowOf(k, detail, now);
    if (k.apart) {
        // A zero throwaway, so Pass adds nothing carried to an apart kind's report.
        std::uint64_t none = 0;
        return Pass(w, w.held_back, none, text, now);
    }
    // The shared window's count belongs to the kind: any of its reports says it.
    return Pass(w, CountOf(k, w), k.carried, text, now);
}

void ReportThrottle::Unwritten(std::string_view key, std::uint64_t held_back) {
    Unwritten(key, {}, held_back);
}

void ReportThrottle::Unwritten(std::string_view kind, std::string_view detail,
                               std::uint64_t held_back, std::string_view text) {
    const std::lock_guard lock(mutex_);
    // Looks up without creating: an unknown kind goes to beyond_, an unknown detail to the kind's
    // shared window.
    Kind* k = FindKind(kind);
    if (k == nullptr)
        k = &beyond_;
    const auto found = k->details.find(std::string(detail));
    Window& w = found != k->details.end() ? found->second : k->shared;
    if (w.sent > 0)
        --w.sent;
    // The report itself counts too: one that carried 3 adds 4.
    CountOf(*k, w) += held_back + 1;
    if (!text.empty())
        w.text = text;
}

std::vector<ReportThrottle::Unsaid> ReportThrottle::TakeUnsaid(Clock::time_point now, bool all) {
    const std::lock_guard lock(mutex_);
    std::vector<Unsaid> unsaid;
    const auto take = [&](Window& w, std::uint64_t& count, const std::string& kind,
                          const std::string& detail, bool shared, bool beyond) {
        // A window is taken only when it holds a count and has closed, or when all is set; its
        // count is zeroed and its text cleared, so a later report does not say them again.
        if (count == 0 || (!all && !Closed(w, now)))
            return;
        Unsaid said;
        said.kind = kind;
        said.detail = detail;
        said.shared = shared;
        said.beyond = beyond;
        said.text = std::exchange(w.text, {});
        said.held_back = std::exchange(count, 0);
        unsaid.push_back(std::move(said));
    };
    for (auto& [name, kind] : kinds_) {
        for (auto& [detail, w] : kind.details)
            take(w, w.held_back, name, detail, false, false);
        take(kind.shared, CountOf(kind, kind.shared), name, {}, true, false);
    }
    // beyond_ is only scanned for its shared window, since WindowOf never gives it details.
    take(beyond_.shared, CountOf(beyond_, beyond_.shared), {}, {}, true, true);
    return unsaid;
}

std::optional<ReportThrottle::Clock::time_point> ReportThrottle::NextUnsaid() {
    const std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    const auto consider = [&](const Window& w, std::uint64_t count) {
        // Each window with a count is due at its start plus the window length; the earliest of
        // these wins.
        if (count > 0 && (!next || w.start + window_ < *next))
            next = w.start + window_;
    };
    for (auto& [name, kind] : kinds_) {
        for (const auto& [detail, w] : kind.details)
            consider(w, w.held_back);
        consider(kind.shared, CountOf(kind, kind.shared));
    }
    consider(beyond_.shared, CountOf(beyond_, beyond_.shared));
    return next;
}

void ReportThrottle::Unwritten(const Unsaid& unsaid) {
    const std::lock_guard lock(mutex_);
    // An Unsaid from beyond_ goes back there even when a kind of that name exists by now.
    Kind* kind = unsaid.beyond ? nullptr : FindKind(unsaid.kind);
    if (kind == nullptr)
        kind = &beyond_;
    Window* w = &kind->shared;
    if (!unsaid.shared)
        if (const auto found = kind->details.find(unsaid.detail); found != kind->details.end())
            w = &found->second;
    CountOf(*kind, *w) += unsaid.held_back;
    // Only an empty text is filled, so a report held back meanwhile keeps its newer text.
    if (w->text.empty())
        w->text = unsaid.text;
}

std::optional<std::uint64_t> ReportThrottle::AdmitText(std::u16string_view text,
                                                       Clock::time_point now) {
    // The text is the kind here, so each distinct text takes a kind slot until max_keys is
    // reached.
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
    // A window that has sent nothing counts as closed at any time, so the next Pass restarts it.
    // With a 10 s window started at t = 0, it closes at t = 10 s.
    return w.sent == 0 || now - w.start >= window_;
}

bool ReportThrottle::Done(const Window& w, Clock::time_point now) const {
    return w.held_back == 0 && Closed(w, now);
}

std::uint64_t& ReportThrottle::CountOf(Kind& kind, Window& w) {
    // Only the shared window of a kind that is not apart counts into carried; detail windows and
    // apart shared windows keep their own held_back.
    return &w == &kind.shared && !kind.apart ? kind.carried : w.held_back;
}

ReportThrottle::Kind* ReportThrottle::FindKind(std::string_view kind) {
    const auto found = kinds_.find(std::string(kind));
    return found != kinds_.end() ? &found->second : nullptr;
}

ReportThrottle::Kind& ReportThrottle::KindOf(std::string_view kind, Clock::time_point now) {
    if (Kind* found = FindKind(kind))
        return *found;
    // At the bound, closed kinds are dropped first; if the table is still full, the new kind is
    // folded into beyond_ instead of being refused.
    if (kinds_.size() >= max_keys_)
        DropClosedKinds(now);
    if (kinds_.size() >= max_keys_)
        return beyond_;
    return kinds_.emplace(std::string(kind), Kind{}).first->second;
}

ReportThrottle::Window& ReportThrottle::WindowOf(Kind& kind, std::string_view detail,
                                                 Clock::time_point now) {
    // Details of an apart kind are dropped only once Done, so an unsaid count keeps its window.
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
                                                  std::uint64_t& carried, std::string_view text,
                                                  Clock::time_point now) {
    // A restart keeps held_back, so the first report of the new window says it.
    if (Closed(w, now)) {
        w.start = now;
        w.sent = 0;
    }
    // With burst 2, the first two reports go out and the third is held back; the first report of
    // the next window returns 1 plus carried.
    if (w.sent >= burst_) {
        ++held_back;
        if (!text.empty())
            w.text = text;
        return std::nullopt;
    }
    ++w.sent;
    // The text is cleared when a report gets through, because that report says the count the text
    // belonged to.
    w.text.clear();
    return std::exchange(w.held_back, 0) + std::exchange(carried, 0);
}

// A detail whose window has ended goes: what it held back stays with its kind, or, for a
// kind that keeps its counts apart, it stays until that has been said.
void ReportThrottle::DropClosedDetails(Kind& kind, Clock::time_point now) {
    std::erase_if(kind.details, [&](const auto& entry) {
        // For an apart kind, Done requires held_back to be zero, so nothing carried is added.
        if (kind.apart ? !Done(entry.second, now) : !Closed(entry.second, now))
            return false;
        kind.carried += entry.second.held_back;
        return true;
    });
}

// A kind none of whose windows is open goes; what it held back stays with the kinds beyond
// the bound, the only place left to say it. A kind that keeps its counts apart stays until
// they have been said.
void ReportThrottle::DropClosedKinds(Clock::time_point now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& kind = it->second;
        DropClosedDetails(kind, now);
        // A kind stays while any detail remains or its shared window is open; an apart kind also
        // stays until its shared count is said.
        const bool open = kind.apart ? !Done(kind.shared, now) : !Closed(kind.shared, now);
        if (!kind.details.empty() || open) {
            ++it;
            continue;
        }
        // What the dropped kind carried moves to beyond_, where the next report let through among
        // unbounded kinds says it.
        beyond_.carried += kind.carried;
        it = kinds_.erase(it);
    }
}

std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back) {
    std::u16string out(text);
    // Zero leaves the text unchanged; 3 appends " (3 more like this held back)".
    if (held_back != 0)
        mvr::text::FormatTo(out, u" (%llu more like this held back)",
                            static_cast<unsigned long long>(held_back));
    return out;
}

} // namespace mvr::eventlog
