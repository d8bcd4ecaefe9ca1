#pragma once
// A program started in the background for a test (a server the test talks to while it
// runs), its standard output in a file. Started through the process runner, so every wait
// is bounded and a process the test leaves behind is stopped.
#include "platform/process/running.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mvr::test {

class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> argv, const std::filesystem::path& output)
        : process_(Options(std::move(argv), output)) {}

    bool Started() const { return process_.Started(); }
    pid_t Pid() const { return process_.Pid(); }
    void Signal(int signal) const { process_.Signal(signal); }
    // The exit status (128 + the signal for a killed process), or -1 when it has not ended
    // within `limit`.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto result = process_.Wait(limit);
        if (!result)
            return -1;
        return result->outcome == process::Result::Outcome::Exited ? result->exit_code
                                                                   : 128 + result->term_signal;
    }

private:
    static process::StartOptions Options(std::vector<std::string> argv,
                                         const std::filesystem::path& output) {
        process::StartOptions options;
        options.argv = std::move(argv);
        options.output_file = output;
        return options;
    }

    process::Running process_;
};

} // namespace mvr::test
