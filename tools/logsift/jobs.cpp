/*
 * Dispatches the command line's job to the function that does it and turns the job's success into
 * the process exit code. Before that, it refuses an output path that names the input file.
 */
#include "tools/logsift/jobs.h"

#include "tools/logsift/data_log_dump.h"
#include "tools/logsift/output.h"
#include "tools/logsift/proxy_dump.h"
#include "tools/logsift/sequence_files.h"
#include "tools/logsift/statistics_dump.h"
#include "tools/logsift/text_filter.h"
#include "tools/logsift/trace_dump.h"
#include "tools/logsift/trader_dump.h"
#include "tools/logsift/truncate.h"

namespace logsift {

namespace {

bool Run(Job job, const Settings& s) {
    switch (job) {
    case Job::none:
        return true;
    case Job::data_log_dump:
        // Each case builds that job's options from the shared settings and dereferences the
        // optional values that the job needs.
        return DumpDataLog(s.version, DumpOptions{*s.input, s.output, s.offline, s.wide});
    case Job::statistics:
        return DumpStatistics(s.version, StatisticsOptions{*s.input, s.output, s.window_seconds,
                                                           *s.firm_id, *s.ip_address});
    case Job::trace_dump:
        return DumpTraceLog(TraceDumpOptions{*s.input, s.output, s.save_point, s.follow});
    case Job::text_filter:
        return FilterTextFile(TextFilterOptions{*s.input, s.output, s.scheduler, s.messages_only});
    case Job::proxy_dump:
        return DumpProxyLog(*s.input, s.output, s.wide);
    case Job::trader_dump:
        return DumpTraderLog(s.version, *s.input, s.output, s.internal_filter);
    case Job::sequence_single:
        return SequenceFileOfOneLog(s.version, s.directory, *s.single_file);
    case Job::sequence_registry:
        return SequenceFilesOfSchedulers(s.version, s.directory);
    case Job::truncate:
        return TruncateDataLog(*s.input);
    }
    // Only a Job value outside the named enumerators reaches this line, and it fails.
    return false;
}

} // namespace

int RunJob(const CommandLine& command) {
    const Settings& s = command.settings;
    // Writing the output would destroy the input before it is read.
    if (s.input && s.output && SameFile(*s.input, *s.output)) {
        Diagnose("LogsiftFile(The output file is the input file: " + *s.output + ")");
        return 1;
    }
    return Run(command.job, s) ? 0 : 1;
}

} // namespace logsift
