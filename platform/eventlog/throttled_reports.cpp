/*
 * Adapts a ReportThrottle, which keeps byte strings, to reports carrying a severity, a code, a
 * function and a text. Each report is packed into one byte string before the throttle sees it, and
 * each held-back report it later hands back is unpacked again. Admit passes the kind, the detail
 * as raw UTF-16 bytes and the packed report, and when the report may go out it folds the held-back
 * count into the text through WithHeldBack. TakeUnsaid unpacks the last held-back report of each
 * window and adds its count, and NextUnsaidIn turns the throttle's next due time into a wait from
 * now.
 */
#include "platform/eventlog/throttled_reports.h"

#include "platform/text/format.h"
#include "platform/time/clock.h"

#include <algorithm>
#include <cstring>

namespace mvr::eventlog {
namespace {

// The throttle keeps the last report held back as one byte string: severity, code and the
// function's length, then the function's and the text's code units as they lie in memory.
struct Head {
    std::int32_t severity;
    HRESULT code;
    // Counted in char16_t units, not bytes; Unpacked multiplies it by sizeof(char16_t) to find
    // where the function ends and the text begins, since nothing else separates them.
    std::uint32_t function_size;
};

// Only views the units as raw bytes, two per unit, in the machine's own byte order; nothing is
// converted. For example, u"ab" gives a 4-byte view.
std::string_view UnitBytes(std::u16string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

std::string Packed(const ThrottledReports::Report& report) {
    const Head head{report.severity, report.code,
                    static_cast<std::uint32_t>(report.function.size())};
    // The header's bytes go first, so Unpacked can copy them back out from offset zero.
    std::string packed(sizeof head, '\0');
    std::memcpy(packed.data(), &head, sizeof head);
    packed += UnitBytes(report.function);
    packed += UnitBytes(report.text);
    return packed;
}

// Reverses UnitBytes. An odd trailing byte is dropped because the division truncates: 5 bytes give
// 2 units.
std::u16string Units(std::string_view bytes) {
    std::u16string units(bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * sizeof(char16_t));
    return units;
}

// Only ever given what Packed made; anything shorter gives an empty report.
ThrottledReports::Report Unpacked(std::string_view packed) {
    ThrottledReports::Report report;
    Head head{};
    if (packed.size() < sizeof head)
        return report;
    std::memcpy(&head, packed.data(), sizeof head);
    packed.remove_prefix(sizeof head);
    // The clamp keeps a function_size larger than the bytes that follow from reading past the end.
    // For example, 3 units (6 bytes) with 10 bytes left gives a 6-byte function and a 2-unit text,
    // while 3 units with 4 bytes left gives a 4-byte function and an empty text.
    const std::size_t function_bytes =
        std::min<std::size_t>(head.function_size * sizeof(char16_t), packed.size());
    report.severity = head.severity;
    report.code = head.code;
    report.function = Units(packed.substr(0, function_bytes));
    report.text = Units(packed.substr(function_bytes));
    return report;
}

} // namespace

ThrottledReports::ThrottledReports(std::size_t burst, Clock::duration window)
    : throttle_(burst, window) {}

ThrottledReports::Clock::time_point ThrottledReports::Now() {
    // The tick is taken as a count of milliseconds since the clock's epoch.
    return Clock::time_point(std::chrono::milliseconds(time::Clock::Tick()));
}

std::optional<ThrottledReports::Report> ThrottledReports::Admit(std::string_view kind,
                                                                std::u16string_view detail,
                                                                Report report,
                                                                Clock::time_point now) {
    // The detail bytes and the kind key the throttle, and the packed copy is what it keeps to hand
    // back later. An empty result means the report is held back; otherwise the count it holds is
    // folded into the text.
    const auto held_back = throttle_.AdmitReport(kind, UnitBytes(detail), Packed(report), now);
    if (!held_back)
        return std::nullopt;
    report.text = WithHeldBack(report.text, *held_back);
    return report;
}

std::vector<ThrottledReports::Report> ThrottledReports::TakeUnsaid(Clock::time_point now,
                                                                   bool all) {
    std::vector<Report> reports;
    // Each entry's stored bytes become a report again, and `shared` chooses between the two
    // wordings of the count.
    for (const auto& unsaid : throttle_.TakeUnsaid(now, all)) {
        Report report = Unpacked(unsaid.text);
        // Widened to match the %llu in both formats.
        const auto count = static_cast<unsigned long long>(unsaid.held_back);
        if (unsaid.shared)
            text::FormatTo(report.text, u" (the last of %llu of this kind held back)", count);
        else
            text::FormatTo(report.text, u" (the last of %llu like this held back)", count);
        reports.push_back(std::move(report));
    }
    return reports;
}

std::optional<ThrottledReports::Clock::duration>
ThrottledReports::NextUnsaidIn(Clock::time_point now) {
    const auto next = throttle_.NextUnsaid();
    if (!next)
        return std::nullopt;
    // A due time already passed gives zero rather than a negative duration: next due at 100 ms
    // with now at 130 ms gives zero.
    return *next > now ? *next - now : Clock::duration::zero();
}

} // namespace mvr::eventlog
