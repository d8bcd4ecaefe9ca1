// A small program the process tests start: each mode does one thing a test checks.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int WriteArgs(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout); // each followed by NUL
    return 0;
}

int Echo() {
    std::string line;
    std::cout << std::cin.rdbuf();
    return 0;
}

// Waits (for at most a minute, so a stray child never lingers) until a signal ends it.
int Linger(bool ignore_term) {
    if (ignore_term)
        std::signal(SIGTERM, SIG_IGN);
    std::puts("ready");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 100;
    const std::string mode = argv[1];
    if (mode == "argv")
        return WriteArgs(argc, argv);
    if (mode == "echo")
        return Echo();
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "linger")
        return Linger(false);
    if (mode == "stubborn")
        return Linger(true);
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::fputs(value ? value : "<unset>", stdout);
        return 0;
    }
    if (mode == "cwd") {
        char buffer[4096];
        std::fputs(getcwd(buffer, sizeof buffer) ? buffer : "?", stdout);
        return 0;
    }
    if (mode == "stderr") {
        std::fputs("to stderr", stderr);
        std::fputs("to stdout", stdout);
        return 3;
    }
    if (mode == "big" && argc > 2) {
        const std::string chunk(1024, 'x');
        for (long i = 0; i < std::atol(argv[2]); ++i)
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        return 0;
    }
    if (mode == "fds") { // lists the open descriptors above 2
        for (int fd = 3; fd < 256; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                std::printf("%d ", fd);
        return 0;
    }
    if (mode == "kill-self") {
        std::raise(SIGUSR1);
        return 0;
    }
    return 101;
}
