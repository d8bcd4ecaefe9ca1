/*
 * Turns a data log into text. DumpDataLog opens the output, sends version 1 to the legacy layout
 * and every other version to the stored-message layouts, then flushes. Both paths walk the records
 * through WalkDataLog. The stored path skips filler records with a diagnostic and sums latency for
 * chosen message kinds, writing the average as a last line only when the walk succeeded. Message
 * texts pass through Shown, so embedded NULs print as visible escapes.
 */
#include "tools/logsift/data_log_dump.h"

#include "platform/text/format.h"
#include "quillion/store/data_log.h"
#include "tools/logsift/data_log_walk.h"
#include "tools/logsift/legacy_message.h"
#include "tools/logsift/output.h"
#include "tools/logsift/time_text.h"

#include <algorithm>
#include <array>

namespace logsift {

namespace {

using StoredMessage = mvr4::server::version_2_0::Message;
// Every diagnostic of the dump starts with this name.
const std::string kOperation = "DumpMvrLogFile";

// The kinds whose latency (transmission - creation) is averaged.
constexpr std::array<std::int32_t, 9> kVersion2Latency{1, 2, 3, 4, 6, 7, 28, 29, 31};
constexpr std::array<std::int32_t, 1> kVersion3Latency{1};

// A linear search, so the kind lists can stay unsorted.
template <std::size_t N> bool Counts(const std::array<std::int32_t, N>& kinds, std::int32_t kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

struct Latency {
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    void Add(const StoredMessage& m) {
        ++count;
        sum += static_cast<std::int64_t>(m.TransmissionTime() - m.CreationTime());
    }
    std::string Line() const {
        // When no message was counted the average is 0 and nothing is divided by zero; with
        // latencies of 100 and 300 ticks the sum is 400 and the average 200.
        const auto average = count == 0 ? 0 : static_cast<std::uint64_t>(sum) / count;
        return mvr::text::Format("Average Latency in MB's: %lu (expressed in ticks of 100 nsecs)\n",
                                 static_cast<std::uint32_t>(average));
    }
};

// The text as a line shows it: a NUL that the exchange sent inside a text would end or
// garble the line, so it is written "\0".
std::string Shown(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            // Writes a backslash and a zero, so "ab", NUL, "c" shows as ab\0c.
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}

void NoteFiller(std::uint32_t offset) {
    Diagnose(mvr::text::Format(
        "DumpMvrLogFile(Record at offset %u fills the place of a message that was never "
        "written; skipped)",
        offset));
}

bool DumpLegacy(const DumpOptions& options, Output& out) {
    return WalkDataLog<LegacyMessage>(
        options.input, options.offline, kOperation, [&](std::uint32_t, const LegacyMessage& m) {
            // A date that does not convert prints as a zeroed time and does not stop the dump.
            const auto time = OleDateToSystemTime(m.Date()).value_or(SYSTEMTIME{});
            out.Write(mvr::text::Format(
                "CONID: % 2u, GMSGID: % 10u, USERID: % 2c, DATE: % 17s, MSGDATA: %s\n",
                m.ConnectionId(), m.Reference(), static_cast<char>(m.UserId()), ShortTimeText(time),
                Shown(m.Text())));
        });
}

bool DumpStored(int version, const DumpOptions& options, Output& out) {
    Latency latency;
    const bool ok = WalkDataLog<StoredMessage>(
        options.input, options.offline, kOperation,
        [&](std::uint32_t offset, const StoredMessage& m) {
            // Filler records are reported by offset and are neither printed nor counted for
            // latency.
            if (mvr4::server::IsFillerRecord(m)) {
                NoteFiller(offset);
                return;
            }
            const auto user = static_cast<char>(m.UserId());
            if (version == 2) {
                out.Write(mvr::text::Format(
                    "CONID: % 2u, GMSGID: % 10u, USERID: % 2c, CREATE: % 17s, TRNSMT: % 17s, "
                    "MSGDATA: %s\n",
                    m.ConnectionId(), m.Reference(), user,
                    ShortTimeText(LocalSystemTime(m.CreationTime())),
                    ShortTimeText(LocalSystemTime(m.TransmissionTime())), Shown(m.Text())));
                if (Counts(kVersion2Latency, m.Type())) {
                    latency.Add(m);
                }
            } else {
                out.Write(mvr::text::Format(
                    "CONID: % 2u, GMSGID: % 10u, USERID: % 2c, DATETIME: % 21s, MSGDATA: %s\n",
                    m.ConnectionId(), m.Reference(), user,
                    LongTimeText(LocalSystemTime(m.TransmissionTime())), Shown(m.Text())));
                if (Counts(kVersion3Latency, m.Type())) {
                    latency.Add(m);
                }
            }
        });
    // The latency line is written only after a walk that succeeded, even when no message was
    // counted (average 0).
    if (ok) {
        out.Write(latency.Line());
    }
    return ok;
}

} // namespace

bool DumpDataLog(int version, const DumpOptions& options) {
    auto out = Output::Open(options.output, options.wide);
    if (!out) {
        Diagnose(mvr::text::Format("DumpMvrLogFile(Cannot create the output file: %s)",
                                   *options.output));
        return false;
    }
    // The walk's result is kept so that the output is flushed whether the walk succeeded or not.
    const bool ok = version == 1 ? DumpLegacy(options, *out) : DumpStored(version, options, *out);
    // A failed flush makes the job fail even when every record was dumped.
    if (!out->Flush()) {
        Diagnose("DumpMvrLogFile(Cannot write the output)");
        return false;
    }
    return ok;
}

} // namespace logsift
