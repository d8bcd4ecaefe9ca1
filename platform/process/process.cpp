/*
 * Runs a child process to its end and collects what it wrote. Run makes a close-on-exec pipe for
 * each stream asked for and has the spawn setup place the child's ends on descriptors 0, 1 and 2,
 * with /dev/null as input when no input is given. After spawning it closes the child's ends here
 * and makes its own ends non-blocking. Pump then uses poll to feed the input and read the captures
 * until the child is reaped and its streams are closed, or the deadline passes. On a time-out the
 * child's process group is stopped; otherwise ResultOf decodes the wait status, and Describe turns
 * any Result into a line for logs.
 */
#include "platform/process/process.h"

#include "platform/process/spawn.h"
#include "platform/sync/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mvr::process {
namespace {

using detail::Child;
using detail::ChildEnvironment;
using detail::Spawn;
using detail::SpawnSetup;

using Clock = std::chrono::steady_clock;

// Output still arriving from grandchildren after the child has exited is read this long.
constexpr std::chrono::milliseconds kDrainAfterExit{500};

using Fd = mvr::UniqueFd;

struct Pipe {
    Fd read, write;
};

// Both ends are close-on-exec, so only the ends that the spawn actions dup2 onto 0, 1 and 2 reach
// the child. On failure `p` is left untouched and errno holds the reason, which Run reports as
// start_error.
bool MakePipe(Pipe& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return true;
}

// Pump relies on this so that a write to a full pipe or a read from an empty one returns EAGAIN
// instead of stalling the poll loop.
void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocks SIGPIPE for the calling thread only, so other threads keep their disposition.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    const ssize_t n = write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE) {
        const timespec zero{0, 0};
        // On EPIPE a SIGPIPE is pending for this thread. It is taken with a zero wait so that
        // unblocking it below does not deliver it.
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // errno is restored because the mask and wait calls may change it, and callers test it after a
    // failed write.
    errno = saved;
    return n;
}

struct Capture {
    Fd fd;
    // Points at Result::output or Result::error; the fd becomes empty once that stream ends.
    std::string* text = nullptr;
};

int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0..1000 ms so that each poll returns at least once a second: a deadline 2.5 s
    // away gives 1000, and one already passed gives 0.
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Feeds the input and reads the captured streams until the child ends (and its streams
// close) or the deadline passes. Returns false on time-out.
bool Pump(Child& child, Fd& input_fd, std::string_view input, std::array<Capture, 2>& captures,
          const Options& options, bool& truncated, Clock::time_point deadline) {
    std::size_t written = 0;
    std::array<char, 16 * 1024> buffer{};
    // Set once the child is reaped. After that, reading goes on only until this time, because a
    // grandchild may hold the streams open indefinitely.
    std::optional<Clock::time_point> drain_until;
    for (;;) {
        if (!drain_until && child.TryReap())
            drain_until = std::min(deadline, Clock::now() + kDrainAfterExit);
        const bool streams_open = captures[0].fd || captures[1].fd;
        if (drain_until && !streams_open)
            return true;
        const Clock::time_point until = drain_until ? *drain_until : deadline;
        // Running out of time while draining still counts as in time, because the child has
        // already ended; running out before the child ended is a time-out.
        if (Clock::now() >= until)
            return drain_until.has_value();

        // At most four slots: input, two captures and the exit descriptor.
        std::array<pollfd, 4> fds{};
        std::size_t n = 0;
        const std::size_t input_slot = n;
        if (input_fd)
            fds[n++] = pollfd{input_fd.get(), POLLOUT, 0};
        // 99 marks a stream that is not polled this round; it lies beyond any of the four slots.
        std::array<std::size_t, 2> capture_slot{99, 99};
        for (std::size_t c = 0; c < captures.size(); ++c) {
            if (captures[c].fd) {
                capture_slot[c] = n;
                fds[n++] = pollfd{captures[c].fd.get(), POLLIN, 0};
            }
        }
        if (!drain_until && child.exit_fd() >= 0)
            fds[n++] = pollfd{child.exit_fd(), POLLIN, 0};
        // Without an exit descriptor to wake the poll, waits are capped at 10 ms so that TryReap
        // runs often enough to notice the exit.
        const int timeout = child.exit_fd() >= 0 || drain_until ? MillisLeft(until)
                                                                : std::min(MillisLeft(until), 10);
        // A poll error other than EINTR ends the pump. It counts as in time only if the child has
        // already ended.
        if (poll(fds.data(), n, timeout) < 0 && errno != EINTR)
            return drain_until.has_value();

        if (input_fd && fds[input_slot].revents != 0) {
            const ssize_t w =
                WriteNoSigpipe(input_fd.get(), input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<std::size_t>(w);
            // Closing the write end gives the child end-of-file. This happens once every byte is
            // written, or when the write fails for a reason other than EAGAIN or EINTR, such as
            // EPIPE when the child stopped reading.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                input_fd.reset(); // all given, or the child stopped reading: end of input
        }
        for (std::size_t c = 0; c < captures.size(); ++c) {
            if (capture_slot[c] == 99 || fds[capture_slot[c]].revents == 0)
                continue;
            const ssize_t r = read(captures[c].fd.get(), buffer.data(), buffer.size());
            if (r > 0) {
                std::string& text = *captures[c].text;
                // Bytes beyond max_capture are still read, so the child never stalls on a full
                // pipe, but they are dropped. For example, with max_capture 10, a text of 8 and a
                // read of 5, 2 bytes are appended and truncated is set.
                const std::size_t room =
                    options.max_capture > text.size() ? options.max_capture - text.size() : 0;
                const auto got = static_cast<std::size_t>(r);
                text.append(buffer.data(), std::min(got, room));
                if (got > room)
                    truncated = true;
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                captures[c].fd.reset();
            }
        }
    }
}

std::string SignalName(int sig) {
    // A null abbreviation, returned for a number with no name, leaves the text as just "signal N".
    const char* abbrev = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
}

} // namespace

Result Run(const Options& options) {
    Result result;
    if (options.argv.empty() || options.argv[0].empty()) {
        result.start_error = EINVAL;
        return result;
    }
    Pipe in, out, err;
    // errno from the failed pipe2 becomes start_error. Any pipes already made are closed when
    // their Fd owners go out of scope.
    if ((options.input && !MakePipe(in)) || (options.capture_output && !MakePipe(out)) ||
        (options.capture_error && !MakePipe(err))) {
        result.start_error = errno;
        return result;
    }

    SpawnSetup setup;
    if (options.input)
        posix_spawn_file_actions_adddup2(setup.actions(), in.read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture_output)
        posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), STDOUT_FILENO);
    if (options.capture_error)
        posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), STDERR_FILENO);
    pid_t pid = -1;
    // Spawn returns an errno-style code, and 0 on success.
    if (const int rc = Spawn(setup, options.argv,
                             ChildEnvironment(options.environment, options.unset_environment),
                             options.working_directory, pid);
        rc != 0) {
        result.start_error = rc;
        return result;
    }
    // The child's ends must be closed here. Otherwise the capture pipes would never report
    // end-of-file, and the input pipe would keep a writer open after ours is closed.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    for (Fd* fd : {&in.write, &out.read, &err.read})
        if (*fd)
            SetNonBlocking(fd->get());

    Child child(pid);
    std::array<Capture, 2> captures{Capture{std::move(out.read), &result.output},
                                    Capture{std::move(err.read), &result.error}};
    const std::string_view input = options.input ? std::string_view(*options.input) : "";
    // Empty input closes our end at once, so the child sees end-of-file on its first read.
    if (options.input && input.empty())
        in.write.reset();
    const auto deadline = Clock::now() + options.timeout;
    const bool in_time =
        Pump(child, in.write, input, captures, options, result.truncated, deadline);
    // Our remaining ends are closed before the child is stopped or decoded. Output still unread in
    // them is lost.
    in.write.reset();
    captures[0].fd.reset();
    captures[1].fd.reset();

    // A timed-out result keeps whatever was captured up to this point, but carries no exit code or
    // signal.
    if (!in_time || !child.reaped()) {
        // Past the time-out: ask the process group to end, then make it.
        result.outcome = Result::Outcome::TimedOut;
        // Signals the child's whole process group and waits for it to be reaped within the grace
        // and reap bounds.
        child.Stop(options.kill_grace);
        return result;
    }
    const Result ended = detail::ResultOf(child.status());
    result.outcome = ended.outcome;
    result.exit_code = ended.exit_code;
    result.term_signal = ended.term_signal;
    return result;
}

// Uses options.timeout for the time-out text, so it should be given the same Options that Run was
// given.
std::string Describe(const Result& result, const Options& options) {
    switch (result.outcome) {
    case Result::Outcome::Exited:
        return "exit code " + std::to_string(result.exit_code);
    case Result::Outcome::Signalled:
        return SignalName(result.term_signal);
    case Result::Outcome::TimedOut:
        return "timed out after " + std::to_string(options.timeout.count()) + " ms";
    // Breaks out to the strerror text below, which also serves as the answer for any outcome value
    // not listed here.
    case Result::Outcome::StartFailed:
        break;
    }
    return std::string("could not start: ") + std::strerror(result.start_error);
}

} // namespace mvr::process
