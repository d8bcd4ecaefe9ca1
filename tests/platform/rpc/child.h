#pragma once
// A child process for the tests: its standard input and output are pipes to us, every
// read and wait is bounded, and it is stopped and reaped when the object goes.
#include "platform/process/running.h"
#include "platform/sync/unique_fd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mvr::rpc::test {

class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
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

} // namespace mvr::rpc::test
