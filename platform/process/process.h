#pragma once
// Child processes, started with an argument vector and never through a shell, so no
// argument is ever read as a command. The child gets its own process group, the default
// signal dispositions and an empty signal mask, and no descriptor but 0, 1 and 2.
// Every wait is bounded: on time-out the child is sent SIGTERM, then after a grace
// period SIGKILL (to its whole process group), and reaped.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mvr::process {

struct Options {
    // argv[0] is the program: a path, or a name looked up in PATH when it has no '/'.
    std::vector<std::string> argv;
    // Text for the standard input; none: the child reads /dev/null.
    std::optional<std::string> input;
    // Capture the standard output (else the child shares ours).
    bool capture_output = false;
    // Capture the standard error stream too (into its own text).
    bool capture_error = false;
    // At most this many bytes are kept of each captured stream; the rest is read and
    // dropped (Result::truncated says so).
    std::size_t max_capture = 16 << 20;
    // Variables set (or replaced) in the child's environment, which is ours otherwise.
    std::vector<std::pair<std::string, std::string>> environment;
    // Variables removed from the child's environment.
    std::vector<std::string> unset_environment;
    // Working directory; empty: ours.
    std::filesystem::path working_directory;
    // How long the child may run.
    std::chrono::milliseconds timeout{60'000};
    // After a time-out, how long SIGTERM has before SIGKILL.
    std::chrono::milliseconds kill_grace{2'000};
};

struct Result {
    enum class Outcome {
        Exited,      // exit_code holds the status
        Signalled,   // term_signal holds the signal
        TimedOut,    // ran past the time-out and was stopped
        StartFailed, // could not be started: start_error holds the errno
    };
    Outcome outcome = Outcome::StartFailed;
    int exit_code = -1;
    int term_signal = 0;
    int start_error = 0;
    std::string output; // captured standard output
    std::string error;  // captured standard error
    bool truncated = false;

    bool ok() const { return outcome == Outcome::Exited && exit_code == 0; }
};

// Starts the program, feeds its input, collects its output and waits for it, within the
// time-out (then SIGTERM, grace, SIGKILL).
Result Run(const Options& options);

// A text for logs: "exit code 3", "signal 11 (SIGSEGV)", "timed out after 500 ms",
// "could not start: No such file or directory".
std::string Describe(const Result& result, const Options& options);

} // namespace mvr::process
