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
// Nothing is refused uncounted. Reports given without their text (Admit) can only be said
// by a later report: a detail or kind dropped to make room hands what it held back to its
// kind (or to the shared window), and the next report let through there says it. A kind
// whose reports come with their text (AdmitReport) keeps each count apart: it is said only
// by a report of its own window (its detail, or the shared window it was held back in), a
// detail or kind keeps its place until its count is said, and a count that no later
// report of its window says is taken, with the text of the last report held back, once its
// window has closed (TakeUnsaid), for the caller to write.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // The same, remembering `text` when the report is held back, for TakeUnsaid to say.
    std::optional<std::uint64_t> AdmitReport(std::string_view kind, std::string_view detail,
                                             std::string_view text,
                                             Clock::time_point now = Clock::now());
    // A report let through under `key` that could not be written (it carried `held_back`):
    // its place in the window is given back, and it and those it carried are counted as
    // held back, for the next report to say.
    void Unwritten(std::string_view key, std::uint64_t held_back);
    // (`text`: the report's own, for TakeUnsaid to say.)
    void Unwritten(std::string_view kind, std::string_view detail, std::uint64_t held_back,
                   std::string_view text = {});

    // Reports held back that no report let through has said.
    struct Unsaid {
        std::string kind;    // empty for the kinds beyond the bound
        std::string detail;  // empty for the details beyond the bound
        bool shared = false; // held back in the window of the details (or kinds) beyond the bound
        bool beyond = false; // of the kinds beyond the bound
        std::string text;    // of the last one held back, when it was given (AdmitReport)
        std::uint64_t held_back = 0;
    };
    // The counts of the windows that have closed at `now` (of every window, with `all`: the
    // last word at a stop) holding back reports no later report has said; they are the
    // caller's to say now, and are let go of here.
    std::vector<Unsaid> TakeUnsaid(Clock::time_point now = Clock::now(), bool all = false);
    // When the first window holding back such reports closes; none when none does.
    std::optional<Clock::time_point> NextUnsaid();
    // Unsaid reports that could not be written: counted back where they were held.
    void Unwritten(const Unsaid& unsaid);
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
        std::string text; // of the last report held back, when given
    };
    struct Kind {
        std::unordered_map<std::string, Window> details;
        Window shared;             // the details beyond the bound
        std::uint64_t carried = 0; // reported without text: held back in the shared window
                                   // or by details dropped
        bool apart = false;        // its reports come with their text: counts kept apart
    };

    bool Closed(const Window& w, Clock::time_point now) const;
    // Closed and holding no count: its place may go to another.
    bool Done(const Window& w, Clock::time_point now) const;
    Kind* FindKind(std::string_view kind);
    Kind& KindOf(std::string_view kind, Clock::time_point now);
    Window& WindowOf(Kind& kind, std::string_view detail, Clock::time_point now);
    // Counts a report held back (with its text) in `held_back`; one let through says it and
    // `carried`.
    std::optional<std::uint64_t> Pass(Window& w, std::uint64_t& held_back, std::uint64_t& carried,
                                      std::string_view text, Clock::time_point now);
    // Where the count of a report held back in `w` of `kind` goes.
    std::uint64_t& CountOf(Kind& kind, Window& w);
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
