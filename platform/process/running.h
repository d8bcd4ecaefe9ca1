#pragma once
// A child left running beside the process that started it (a server a test talks to, a
// helper program), started as Run starts its children: an argument vector, never a shell,
// its own process group. Every wait on it is bounded, and a child still running when its
// owner goes is stopped: SIGTERM, a grace period, then SIGKILL to its whole group.
#include "platform/process/process.h"
#include "platform/sync/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mvr::process {

namespace detail {
class Child;
}

struct StartOptions {
    // argv[0] is the program: a path, or a name looked up in PATH when it has no '/'.
    std::vector<std::string> argv;
    // Variables set (or replaced) in, and removed from, the child's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset_environment;
    // Working directory; empty: ours.
    std::filesystem::path working_directory;
    // The standard input is a pipe from us (TakeInput); else /dev/null.
    bool pipe_input = false;
    // The standard output is a pipe to us (TakeOutput); else output_file, or ours.
    bool pipe_output = false;
    // The standard output goes to this file (created or emptied, mode 0600); empty: ours.
    std::filesystem::path output_file;
    // The standard error goes to the output file as well (else it is ours).
    bool error_to_output_file = false;
    // How long Stop gives SIGTERM before SIGKILL.
    std::chrono::milliseconds kill_grace{2'000};
};

class Running {
public:
    explicit Running(const StartOptions& options);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool Started() const { return child_ != nullptr; }
    // The errno when the child could not be started.
    int StartError() const { return start_error_; }
    // -1 when the child was not started.
    pid_t Pid() const;

    // Our ends of the pipes asked for (once; an empty owner afterwards or without a pipe).
    UniqueFd TakeInput() { return std::move(input_); }
    UniqueFd TakeOutput() { return std::move(output_); }

    // Sends `sig` to the child while it has not been reaped.
    void Signal(int sig) const;
    // Waits at most `bound` for the child to end: how it ended (Exited or Signalled), or
    // nullopt while it runs on.
    std::optional<Result> Wait(std::chrono::milliseconds bound);
    // Ends a child still running (SIGTERM, the grace period, SIGKILL to its group) and says
    // how it ended; TimedOut when even SIGKILL did not end it within the reaping bound.
    Result Stop();

private:
    std::unique_ptr<detail::Child> child_;
    UniqueFd input_;
    UniqueFd output_;
    int start_error_ = 0;
    std::chrono::milliseconds kill_grace_;
};

} // namespace mvr::process
