#pragma once
// Keeps a report that can repeat without end (a line that fails at every attempt, a peer
// that keeps sending what is refused, a stranger who keeps calling) from flooding the event
// log: under one key, at most `burst` reports go out in a window; the rest are counted, and
// the next one let through learns how many were held back. What is held back still belongs
// in the trace log; the caller writes it there.
//
// Keys are of two levels. A kind is a name the code chooses (never outside input); each
// kind keeps its own table of details (an address, an account: what an outsider may vary),
// so that an outsider who makes up a new detail for every report fills only the table of
// that kind and never crowds out a report of another kind. Details beyond a kind's bound
// share one window of that kind; kinds beyond the bound share one window of their own.
// Nothing is refused uncounted: a detail or kind dropped to make room hands what it held
// back to its kind (or to the shared window), and the next report let through there says it.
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

    // At most `max_keys` kinds and `max_details` details of each kind are tracked at once,
    // so that a caller who makes up a new key for every report cannot grow the table or
    // slip past.
    ReportThrottle(std::size_t burst, Clock::duration window, std::size_t max_keys = 256,
                   std::size_t max_details = 16);

    // When a report under `key` (a kind without detail) may go out at `now`: how many were
    // held back under it since the last one went out. Otherwise nullopt, and this one is
    // counted as held back.
    std::optional<std::uint64_t> Admit(std::string_view key = {},
                                       Clock::time_point now = Clock::now());
    // The same for a report of `kind` about `detail`.
    std::optional<std::uint64_t> Admit(std::string_view kind, std::string_view detail,
                                       Clock::time_point now = Clock::now());
    // A report let through under `key` that could not be written (it carried `held_back`):
    // its place in the window is given back, and it and those it carried are counted as
    // held back, for the next report to say.
    void Unwritten(std::string_view key, std::uint64_t held_back);
    void Unwritten(std::string_view kind, std::string_view detail, std::uint64_t held_back);
    // The same with a report's own text as its key, or as its detail.
    std::optional<std::uint64_t> AdmitText(std::u16string_view text,
                                           Clock::time_point now = Clock::now());
    std::optional<std::uint64_t> AdmitText(std::string_view kind, std::u16string_view text,
                                           Clock::time_point now = Clock::now());
    // The report of `text`, keyed as AdmitText keys it, as it goes out now (WithHeldBack);
    // nullopt when it is held back.
    std::optional<std::u16string> TextToReport(std::u16string_view text,
                                               Clock::time_point now = Clock::now());
    std::optional<std::u16string> TextToReport(std::string_view kind, std::u16string_view text,
                                               Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        std::size_t sent = 0;
        std::uint64_t held_back = 0;
    };
    struct Kind {
        std::unordered_map<std::string, Window> details;
        Window shared;             // the details beyond the bound
        std::uint64_t carried = 0; // held back in the shared window or by dropped details
    };

    bool Closed(const Window& w, Clock::time_point now) const;
    Kind* FindKind(std::string_view kind);
    Kind& KindOf(std::string_view kind, Clock::time_point now);
    Window& WindowOf(Kind& kind, std::string_view detail, Clock::time_point now);
    // Counts a report held back in `held_back`; one let through says it and `carried`.
    std::optional<std::uint64_t> Pass(Window& w, std::uint64_t& held_back, std::uint64_t& carried,
                                      Clock::time_point now);
    void DropClosedDetails(Kind& kind, Clock::time_point now);
    void DropClosedKinds(Clock::time_point now);

    const std::size_t burst_;
    const Clock::duration window_;
    const std::size_t max_keys_;
    const std::size_t max_details_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kind> kinds_;
    Kind beyond_; // the kinds beyond the bound: one window for them all
};

// `text` as it goes out after `held_back` reports like it were held back.
std::u16string WithHeldBack(std::u16string_view text, std::uint64_t held_back);

} // namespace mvr::eventlog
