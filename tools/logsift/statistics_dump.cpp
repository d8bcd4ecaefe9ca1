/*
 * Turns a version 1 or 2 data log into per-window statistics lines. DumpStatistics walks the log,
 * converts each record's time to milliseconds since 1970 and passes it to Windows. Windows anchors
 * the windows at the first record's second and writes a Statistics line each time a record crosses
 * a window end, then counts the record in the next window. The record that opens a new window is
 * echoed to the standard output, and the last window is written only when the walk succeeded.
 */
#include "tools/logsift/statistics_dump.h"

#include "platform/text/format.h"
#include "quillion/store/data_log.h"
#include "tools/logsift/data_log_walk.h"
#include "tools/logsift/legacy_message.h"
#include "tools/logsift/output.h"
#include "tools/logsift/statistics.h"
#include "tools/logsift/time_text.h"

#include <cstdio>
#include <ctime>

namespace logsift {

namespace {

using StoredMessage = mvr4::server::version_2_0::Message;
const std::string kOperation = "DumpMvrLogFileWithStatistics";
constexpr std::int64_t kDaySeconds = 86'400;

// Milliseconds since 1970 of a local broken-down time (the older record's date); the
// C library decides whether summer time applies. Years before 1900 count as 0.
std::int64_t LocalMilliseconds(const SYSTEMTIME& t) {
    if (t.wYear < 1900) {
        return 0;
    }
    std::tm parts{};
    parts.tm_year = t.wYear - 1900;
    parts.tm_mon = t.wMonth - 1;
    parts.tm_mday = t.wDay;
    parts.tm_hour = t.wHour;
    parts.tm_min = t.wMinute;
    parts.tm_sec = t.wSecond;
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    // mktime gives -1 for a time it cannot represent; the record then gets time 0.
    if (seconds == static_cast<std::time_t>(-1)) {
        return 0;
    }
    return std::int64_t(seconds) * 1000 + t.wMilliseconds;
}

// Milliseconds since 1970 of a FILETIME instant; 0 before 1970.
std::int64_t FileTimeMilliseconds(std::uint64_t filetime) {
    // FILETIME counts 100-nanosecond units from 1601, so after taking off the 1970 offset,
    // dividing by 10 000 gives milliseconds: kUnixEpochFileTime + 10 000 000 gives 1000.
    if (filetime < mvr::time::kUnixEpochFileTime) {
        return 0;
    }
    return static_cast<std::int64_t>((filetime - mvr::time::kUnixEpochFileTime) / 10'000);
}

class Windows {
public:
    Windows(const StatisticsOptions& options, Output& out)
        : options_(options), out_(out), stats_(options.firm_id, options.ip_address) {}

    void Record(std::uint32_t offset, std::int64_t time_ms, std::int32_t kind,
                std::string_view text, const std::string& echo) {
        const std::int64_t second = FloorSeconds(time_ms);
        // The first record fixes the day: its second is the lower bound and the first window ends
        // window_seconds later.
        if (!first_) {
            first_ = second;
            end_ = second + options_.window_seconds;
        } else if (second < *first_ || second > *first_ + kDaySeconds) {
            // A damaged or foreign time would otherwise open one window per interval
            // since 1970; it is reported and left out.
            Diagnose(mvr::text::Format(
                "DumpMvrLogFileWithStatistics(Record at offset %u has a time outside the day "
                "of the log (%s); not counted)",
                offset,
                ShortTimeText(UtcSystemTime(static_cast<std::uint64_t>(time_ms) * 10'000 +
                                            mvr::time::kUnixEpochFileTime))));
            return;
        }
        bool wrote = false;
        // A record past the window end closes it and every empty window after it: with 60-second
        // windows from second 1000, a record at 1130 writes the lines for 1060 and 1120 (the
        // latter with zero counts) and leaves end_ at 1180.
        while (second >= end_) {
            WriteLine();
            end_ += options_.window_seconds;
            wrote = true;
        }
        if (wrote) {
            std::fwrite(echo.data(), 1, echo.size(), stdout);
        }
        // Counted after the lines are written, so the record belongs to the window it opened.
        stats_.NewLoggedRecord(time_ms, kind, text);
    }

    void Finish() { WriteLine(); }

private:
    // Negative times floor to 0.
    static std::int64_t FloorSeconds(std::int64_t ms) { return ms >= 0 ? ms / 1000 : 0; }
    void WriteLine() {
        out_.Write(stats_.Line(static_cast<std::time_t>(end_)));
        stats_.Reset();
    }

    // References; DumpStatistics keeps options and output alive for the whole life of Windows.
    const StatisticsOptions& options_;
    Output& out_;
    Statistics stats_;
    std::optional<std::int64_t> first_;
    std::int64_t end_ = 0;
};

} // namespace

bool DumpStatistics(int version, const StatisticsOptions& options) {
    if (version != 1 && version != 2) {
        return true; // no statistics for the date-time layout
    }
    auto out = Output::Open(options.output, false);
    if (!out) {
        Diagnose(mvr::text::Format("DumpMvrLogFile(Cannot create the output file: %s)",
                                   *options.output));
        return false;
    }
    Windows windows(options, *out);
    bool ok = false;
    if (version == 1) {
        ok = WalkDataLog<LegacyMessage>(
            options.input, true, kOperation, [&](std::uint32_t offset, const LegacyMessage& m) {
                // A date that cannot be converted becomes an all-zero SYSTEMTIME, whose year below
                // 1900 yields time 0; after the first record such a time lies before the day and
                // is reported and left out.
                const auto time = OleDateToSystemTime(m.Date()).value_or(SYSTEMTIME{});
                windows.Record(offset, LocalMilliseconds(time), m.Kind(), m.Text(),
                               mvr::text::Format("CONID: % 2u, USERID: % 6d, DATE: % 17s, "
                                                 "MSGDATA: %s\n",
                                                 m.ConnectionId(), m.UserId(), ShortTimeText(time),
                                                 m.Text()));
            });
    } else {
        ok = WalkDataLog<StoredMessage>(
            options.input, true, kOperation, [&](std::uint32_t offset, const StoredMessage& m) {
                if (mvr4::server::IsFillerRecord(m)) {
                    return; // no message was ever written there
                }
                // Windows use the transmission time, while the echo shows both creation and
                // transmission time in local time.
                windows.Record(
                    offset, FileTimeMilliseconds(m.TransmissionTime()), m.Type(), m.Text(),
                    mvr::text::Format(
                        "CONID: % 2u, USERID: % 6d, CREATE: % 17s, TRNSMT: % 17s, MSGDATA: %s\n",
                        m.ConnectionId(), m.UserId(),
                        ShortTimeText(LocalSystemTime(m.CreationTime())),
                        ShortTimeText(LocalSystemTime(m.TransmissionTime())), m.Text()));
            });
    }
    // After a failed walk the last window is not written, but both outputs are still flushed.
    if (ok) {
        windows.Finish();
    }
    std::fflush(stdout);
    // A flush failure fails the job even when the walk succeeded.
    if (!out->Flush()) {
        Diagnose("DumpMvrLogFileWithStatistics(Cannot write the output)");
        return false;
    }
    return ok;
}

} // namespace logsift
