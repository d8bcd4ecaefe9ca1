/*
 * Starts a child the way Run does but leaves it running: a Running object owns it until Stop or
 * destruction. The constructor sets up the pipes or output file through the spawn actions and then
 * spawns. On success it keeps a Child to track the pid and its reaping, along with our ends of the
 * pipes for TakeInput and TakeOutput. If any step fails, start_error_ is set, child_ stays null,
 * and every method checks for a null child. The destructor calls Stop, so a child still running is
 * ended and reaped when its owner goes.
 */
#include "platform/process/running.h"

#include "platform/process/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace mvr::process {
namespace {

// A close-on-exec pipe: [0] read end, [1] write end; both empty when it cannot be made.
std::array<UniqueFd, 2> MakePipe() {
    // On failure both owners are empty, and errno, still holding pipe2's reason, is what the
    // constructor records.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace

Running::Running(const StartOptions& options) : kill_grace_(options.kill_grace) {
    detail::SpawnSetup setup;
    std::array<UniqueFd, 2> in, out;
    if (options.pipe_input) {
        in = MakePipe();
        if (!in[0]) {
            start_error_ = errno;
            return;
        }
        posix_spawn_file_actions_adddup2(setup.actions(), in[0].get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipe_output) {
        out = MakePipe();
        if (!out[0]) {
            start_error_ = errno;
            return;
        }
        posix_spawn_file_actions_adddup2(setup.actions(), out[1].get(), STDOUT_FILENO);
    } else if (!options.output_file.empty()) {
        posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO,
                                         options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    if (options.error_to_output_file && !options.output_file.empty() && !options.pipe_output)
        posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    start_error_ =
        detail::Spawn(setup, options.argv,
                      detail::ChildEnvironment(options.environment, options.unset_environment),
                      options.working_directory, pid);
    if (start_error_ != 0)
        return;
    // in[0] and out[1], the child's ends, are closed as the locals go out of scope, so end-of-file
    // works on our ends.
    child_ = std::make_unique<detail::Child>(pid);
    input_ = std::move(in[1]);
    output_ = std::move(out[0]);
}

Running::~Running() {
    Stop();
}

pid_t Running::Pid() const {
    return child_ ? child_->pid() : -1;
}

// Nothing is sent once the child has been reaped, because its pid may then belong to another
// process. Only the child itself is signalled, not its group.
void Running::Signal(int sig) const {
    if (child_ && !child_->reaped())
        ::kill(child_->pid(), sig);
}

// Also nullopt when the child was never started.
std::optional<Result> Running::Wait(std::chrono::milliseconds bound) {
    if (!child_ || !child_->WaitFor(bound))
        return std::nullopt;
    return detail::ResultOf(child_->status());
}

Result Running::Stop() {
    if (!child_) {
        Result failed;
        failed.start_error = start_error_;
        return failed;
    }
    // A child that has already ended is not signalled. Calling Stop again after reaping returns
    // the same result.
    if (!child_->TryReap())
        child_->Stop(kill_grace_);
    if (!child_->reaped()) {
        // Not reaped even after SIGKILL and the reap bound: TimedOut, with no status to decode.
        Result lost;
        lost.outcome = Result::Outcome::TimedOut;
        return lost;
    }
    return detail::ResultOf(child_->status());
}

} // namespace mvr::process
