#pragma once
// A program started in the background for a test (a server the test talks to while it
// runs), its standard output in a file. The process runner waits for its child to end, so
// a program that must run alongside the test is started here; every wait is bounded and a
// process the test leaves behind is killed.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace mvr::test {

class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> argv, const std::filesystem::path& output) {
        std::vector<char*> raw;
        for (auto& arg : argv)
            raw.push_back(arg.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        started_ = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundProcess() {
        if (started_ && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool Started() const { return started_; }
    void Signal(int signal) const {
        if (started_ && !reaped_)
            ::kill(pid_, signal);
    }
    // The exit status (128 + the signal for a killed process), or -1 when it has not ended
    // within `limit`.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = 0;
    bool started_ = false;
    bool reaped_ = false;
};

} // namespace mvr::test
