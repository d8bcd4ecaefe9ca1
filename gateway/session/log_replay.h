#pragma once
// The start-of-day replay: a restarted gateway walks the day's data log and takes up the
// numbering where it stopped. Orders it sent go back into the resend cache under their
// own numbers (the newest with their frames, older ones by where their record lies);
// received data goes on after the highest number received, and the numbers below it that
// the log does not hold (lost to damage) are named, to be asked for again; stored control
// messages advance their counters. What a record is comes from how it was kept (sent or
// received, data or control); records kept before that was stored are known by their
// text's code. The numbers a full log refused, kept beside it (unstored_numbers.h), count
// as well: the numbering goes on after them, and the frames received then are not asked for
// again.
#include "gateway/session/number_runs.h"
#include "gateway/session/resend_cache.h"
#include "gateway/session/session_reporter.h"
#include "quillion/store/data_log.h"

#include <cstdint>
#include <vector>

namespace mvr4::server {

struct SequenceCounters {
    std::uint32_t next_out_data;
    std::uint32_t expected_in_data;
    std::uint32_t expected_in_control;
    std::uint32_t last_out_control;
    // The exchange's numbers from the start value to the highest received that no record
    // of the log holds.
    std::vector<NumberRun> missing_received{};
};

// How many runs of missing numbers are reported one by one before the rest is summed up.
inline constexpr std::size_t kHoleRunsReported = 100;

// Replays the records of `connection_id` in `log` into the counters and the cache. An order
// whose number is not the next one goes to its own entry and the next number becomes
// max(next, number + 1); afterwards each run of missing numbers is reported once. A number
// far beyond the day's (more than the cache's reach past the next one) is refused with a
// report. An order kept twice under one number is taken as the later one. A received
// number far beyond the highest before it is refused in the same way, and each run of
// received numbers the log lacks is reported once. The numbers kept beside a full log are
// taken after the records, and reported once.
void ReplayDataLog(const DataLog& log, std::uint8_t connection_id, std::uint32_t firm_id,
                   SequenceCounters& counters, ResendCache& cache, ISessionReporter& reporter);

} // namespace mvr4::server
