/*
 * Wraps a child process whose stdin and stdout are pipes, for tests that drive it line by line.
 * The constructor starts the process and takes both pipe ends. WriteLine sends lines, and ReadLine
 * and ReadAll collect output through buffer_ against a deadline. The destructor closes input and
 * then waits up to five seconds. Pause stops the child with SIGSTOP and waits until the kernel
 * reports it stopped. AsUser wraps a command in setpriv to run it under another uid and gid,
 * MayRunAsOthers proves that works by running id as 65534, and PeakResident reads a process's peak
 * resident memory from /proc.
 */
#include "tests/platform/rpc/child.h"

#include <csignal>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace mvr::rpc::test {

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

process::StartOptions Piped(const std::vector<std::string>& argv,
                            const std::vector<std::pair<std::string, std::string>>& environment) {
    process::StartOptions options;
    options.argv = argv;
    options.environment = environment;
    options.pipe_input = true;
    options.pipe_output = true;
    options.kill_grace = std::chrono::seconds(1);
    return options;
}

} // namespace

Child::Child(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& environment)
    : process_(Piped(argv, environment)), in_(process_.TakeInput()), out_(process_.TakeOutput()) {}

Child::~Child() {
    // Closing stdin first lets a child that reads to the end of its input finish within the wait.
    CloseInput();
    Wait(std::chrono::seconds(5)); // then the runner stops it, if it still runs
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Returns nullopt at end of output or once the deadline passes. Any partial line stays in
        // buffer_.
        if (eof_ || !out_ || left.count() <= 0)
            return std::nullopt;
        pollfd p{out_.get(), POLLIN, 0};
        // A timeout or interrupted poll loops back, where the deadline check ends the wait.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out_.get(), buf, sizeof buf);
        // A read error counts as end of output. Later calls can still return complete lines
        // already buffered.
        if (n <= 0)
            eof_ = true;
        else
            buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Child::ReadAll(std::chrono::milliseconds timeout) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())))
        all += *line + "\n";
    // Text after the last newline is appended as it is.
    return all + buffer_;
}

bool Child::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as failure, and it is not retried.
    return in_ && write(in_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Child::CloseInput() {
    in_.reset();
}

void Child::Signal(int sig) {
    process_.Signal(sig);
}

bool Child::Pause(std::chrono::milliseconds bound) {
    Signal(SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        // The kernel tells the parent once the last of the child's threads has stopped.
        if (waitid(P_PID, static_cast<id_t>(Pid()), &info, WSTOPPED | WNOHANG) == 0 &&
            info.si_pid == Pid())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Sleeps about one millisecond between checks.
        poll(nullptr, 0, 1);
    }
}

int Child::Wait(std::chrono::milliseconds timeout) {
    const auto ended = process_.Wait(timeout);
    if (!ended)
        return -1000;
    // A signal comes back negated, so SIGKILL gives -9, and -1000 means the child is still
    // running. Neither can be confused with an exit code.
    return ended->outcome == process::Result::Outcome::Exited ? ended->exit_code
                                                              : -ended->term_signal;
}

std::vector<std::string> AsUser(uid_t uid, gid_t gid, std::vector<std::string> argv) {
    // Only the uid is compared. When it already matches, the command runs as given without
    // setpriv, whatever the gid.
    if (uid == geteuid())
        return argv;
    std::vector<std::string> as{kSetpriv, "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    as.insert(as.end(), argv.begin(), argv.end());
    return as;
}

bool MayRunAsOthers() {
    if (geteuid() != 0 || access(kSetpriv, X_OK) != 0)
        return false;
    // Uses 65534 as both uid and gid. The probe succeeds only if id exits with 0 and prints that
    // uid.
    Child probe(AsUser(65534, 65534, {"/usr/bin/id", "-u"}));
    const auto line = probe.ReadLine(std::chrono::seconds(10));
    return probe.Wait(std::chrono::seconds(10)) == 0 && line == "65534";
}

std::size_t PeakResident(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

} // namespace mvr::rpc::test
