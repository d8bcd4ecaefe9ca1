/*
 * Holds the low-level pieces that Run and Running share. It builds the child's environment from
 * ours, spawns with a fixed set of attributes (empty signal mask, default dispositions, a new
 * process group, and no descriptors above 2), and decodes wait statuses. Child tracks one pid
 * until it is reaped and stops its whole group when asked. It waits on a pidfd when it holds one,
 * and otherwise with short sleeps between non-blocking reaps.
 */
#include "platform/process/spawn.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mvr::process::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child has to be reaped before we stop waiting for it.
constexpr std::chrono::milliseconds kReapBound{5000};

// The pointers point into `strings`, so that vector must stay alive and unchanged until the spawn
// call returns. The trailing null ends the array, as exec requires.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string>
ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set,
                 const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    // An entry without '=' is taken whole as its name.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto replaced = [&](std::string_view name) {
        return std::any_of(set.begin(), set.end(),
                           [&](const auto& kv) { return kv.first == name; }) ||
               std::find(unset.begin(), unset.end(), name) != unset.end();
    };
    // An inherited entry is kept only when its name is neither set nor unset. Each set pair is
    // then appended at the end: PATH=/bin with PATH set to /x leaves only PATH=/x, placed last. A
    // name given twice in `set` is appended twice.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!replaced(name_of(*e)))
            env.emplace_back(*e);
    }
    for (const auto& [name, value] : set)
        env.push_back(name + "=" + value);
    return env;
}

int Spawn(SpawnSetup& setup, const std::vector<std::string>& argv_text,
          std::vector<std::string> env, const std::filesystem::path& working_directory,
          pid_t& pid) {
    if (argv_text.empty() || argv_text[0].empty())
        return EINVAL;
    if (!working_directory.empty())
        posix_spawn_file_actions_addchdir_np(setup.actions(), working_directory.c_str());
    // The child closes every descriptor above standard error, so nothing else of ours leaks into
    // it, whatever flags it carried.
    posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);

    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(setup.attr(), &empty);
    posix_spawnattr_setsigdefault(setup.attr(), &all);
    // A process group of 0 puts the child in a new group whose id is its own pid, so kill(-pid) in
    // SignalGroup reaches it and any descendants that stay in that group.
    posix_spawnattr_setpgroup(setup.attr(), 0);
    posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                               POSIX_SPAWN_SETPGROUP);

    // Copied because PointerArray needs writable strings and argv_text is const.
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv = PointerArray(args);
    std::vector<char*> envp = PointerArray(env);
    // A program name with no '/' is looked up in PATH, and a path is used as given. Either call
    // returns an error number, and sets pid on success.
    const bool search = argv_text[0].find('/') == std::string::npos;
    return search ? posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(),
                                 envp.data())
                  : posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(),
                                envp.data());
}

Result ResultOf(int status) {
    Result result;
    if (WIFEXITED(status)) {
        result.outcome = Result::Outcome::Exited;
        result.exit_code = WEXITSTATUS(status);
    } else {
        result.outcome = Result::Outcome::Signalled;
        // Any status that is not an exit is reported as Signalled, with term_signal 0 when it is
        // not a termination by signal either.
        result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

Child::Child(pid_t pid) : pid_(pid) {
    // WaitFor polls this descriptor when it holds one and otherwise falls back to 10 ms sleeps.
    pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool Child::TryReap() {
    if (reaped_)
        return true;
    // WNOHANG returns at once. Once reaped, waitpid is never called again for this pid, and an
    // error result leaves reaped_ false.
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_)
        reaped_ = true;
    return reaped_;
}

bool Child::WaitFor(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!TryReap()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        if (pidfd_) {
            pollfd pfd{pidfd_.get(), POLLIN, 0};
            // The pidfd becomes readable when the child exits. Each poll lasts at most a second
            // before TryReap checks again.
            poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)));
        }
    }
    return true;
}

void Child::SignalGroup(int sig) const {
    // A negative pid sends the signal to the whole process group that Spawn created. Nothing is
    // sent after reaping, when the pid may have been reused.
    if (!reaped_)
        kill(-pid_, sig);
}

void Child::Stop(std::chrono::milliseconds grace) {
    SignalGroup(SIGTERM);
    // SIGKILL is sent only if the grace period passes without the child being reaped. Even then,
    // the child may still be unreaped after kReapBound, which callers check through reaped().
    if (!WaitFor(grace)) {
        SignalGroup(SIGKILL);
        WaitFor(kReapBound);
    }
}

} // namespace mvr::process::detail
