#pragma once
// What starting a child and waiting for it share between Run and Start (not for other
// folders).
#include "platform/process/process.h"
#include "platform/sync/unique_fd.h"

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mvr::process::detail {

// Owns the spawn attributes and file actions for their short life.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Our environment with `set` set (or replaced) and `unset` removed.
std::vector<std::string>
ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& set,
                 const std::vector<std::string>& unset);

// Starts argv (argv[0] looked up in PATH when it has no '/') with the redirections already
// in `setup`, in its own process group, with default signal dispositions, an empty signal
// mask and no descriptor past 2. Returns 0 or the errno.
int Spawn(SpawnSetup& setup, const std::vector<std::string>& argv, std::vector<std::string> env,
          const std::filesystem::path& working_directory, pid_t& pid);

// How a reaped child ended (Exited or Signalled), from its wait status.
Result ResultOf(int status);

// A started child until it is reaped.
class Child {
public:
    explicit Child(pid_t pid);

    // The descriptor that becomes readable when the child ends (-1 without pidfd support).
    int exit_fd() const { return pidfd_.get(); }
    bool TryReap();
    // Waits for the end of the child for at most `bound`.
    bool WaitFor(std::chrono::milliseconds bound);
    void SignalGroup(int sig) const;
    // SIGTERM to the group, `grace`, then SIGKILL; the reaping is bounded too.
    void Stop(std::chrono::milliseconds grace);

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace mvr::process::detail
