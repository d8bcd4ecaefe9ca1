#pragma once
// A child process for the tests: its standard input and output are pipes to us, every
// read and wait is bounded, and it is stopped and reaped when the object goes.
#include "platform/process/running.h"
#include "platform/sync/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace mvr::rpc::test {

class Child {
public:
    // `environment`: variables set (or replaced) in its environment.
    explicit Child(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of its output (without the newline); nullopt at its end or time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Everything it writes until it closes its output or the time-out.
    std::string ReadAll(std::chrono::milliseconds timeout);
    // Writes `line` and a newline to its input; false when it cannot.
    bool WriteLine(const std::string& line);
    void CloseInput();
    int Pid() const { return process_.Pid(); }
    void Signal(int sig);
    // Stops it (SIGSTOP) and waits at most `bound` until every one of its threads has
    // stopped: the kernel stops them one by one, so until then a thread may still run on.
    bool Pause(std::chrono::milliseconds bound);
    // Its exit status (a negative signal number when a signal ended it); -1000 when it
    // is still running after the time-out.
    int Wait(std::chrono::milliseconds timeout);

private:
    process::Running process_;
    UniqueFd in_;
    UniqueFd out_;
    std::string buffer_;
    bool eof_ = false;
};

// `argv` as run by `uid` and `gid` (no other groups); as it is when that is us.
std::vector<std::string> AsUser(uid_t uid, gid_t gid, std::vector<std::string> argv);
// Whether this process may start others as another user (it runs as root, and the machine
// lets it change users).
bool MayRunAsOthers();
// The peak of a process's resident memory (VmHWM), in bytes; 0 when it cannot be read.
std::size_t PeakResident(int pid);

} // namespace mvr::rpc::test
