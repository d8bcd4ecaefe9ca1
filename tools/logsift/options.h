#pragma once
// The command line of logsift: the settings it fills, the checks of their combination and
// the choice of the one job that runs.
#include <optional>
#include <string>
#include <vector>

namespace logsift {

struct Settings {
    std::optional<std::string> input;
    std::optional<std::string> output;
    int version = 2;
    bool offline = false;
    bool wide = false;
    bool truncate = false;
    bool statistics = false;
    int window_seconds = 0;
    std::optional<std::string> firm_id;
    std::optional<std::string> ip_address;
    bool proxy = false;
    bool trader_log = false;
    bool internal_filter = false; // -id: keep only input and output records
    bool trace_log = false;
    bool follow = false;
    int save_point = 1;
    bool text_filter = false;
    std::string scheduler;
    bool messages_only = false; // -io
    bool sequence_files = false;
    std::string directory = ".";
    std::optional<std::string> single_file;
    bool sequence_flag = false; // -sq: accepted, no effect
};

enum class Job {
    none,
    sequence_single,
    sequence_registry,
    statistics,
    trace_dump,
    trader_dump,
    proxy_dump,
    text_filter,
    truncate,
    data_log_dump,
};

// What reading the command line gave: settings and the job to run, or a refusal whose
// messages (already in `messages`, usage text included) end the program with exit 1.
struct CommandLine {
    Settings settings;
    Job job = Job::none;
    bool refused = false;
    std::vector<std::string> messages; // for the standard error stream, in order
};

// argv[0] is the program name as invoked.
CommandLine ReadCommandLine(const std::vector<std::string>& argv);

std::string UsageText(const std::string& program);

// A firm id of 1 to 4 letters or digits.
bool IsValidFirmId(const std::string& text);
// A dotted quad, each part a decimal number 0 to 255 of 1 to 3 digits.
bool IsValidIpAddress(const std::string& text);

} // namespace logsift
