// SIGTERM and SIGINT as the stop control: the signal handler only writes the signal number
// into a pipe; a thread of our own reads it and calls the handler in ordinary context.
#include "platform/service/service.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace mvr::service {
namespace {

constexpr std::array<int, 2> kStopSignals = {SIGTERM, SIGINT};

std::atomic<int> g_signal_pipe{-1}; // write end, read by the signal handler
std::atomic<bool> g_active{false};

void OnStopSignal(int sig) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(sig);
        (void)write(fd, &byte, 1); // non-blocking: a full pipe already holds a stop request
    }
    errno = saved;
}

} // namespace

struct StopSignals::State {
    std::function<void(int)> on_stop;
    int signal_read = -1, signal_write = -1;
    int quit_read = -1, quit_write = -1;
    std::array<struct sigaction, kStopSignals.size()> previous{};
    std::thread thread;

    void Loop() {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{signal_read, POLLIN, 0}, pollfd{quit_read, POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return; // the owner is going away
            unsigned char sig = 0;
            if (read(signal_read, &sig, 1) == 1 && on_stop)
                on_stop(sig);
        }
    }
};

// The signal pipe lives for the whole process: a handler running on another thread while
// a StopSignals goes away must never write into a closed (or reused) descriptor.
static bool SignalPipe(int& read_end, int& write_end) {
    static int fds[2] = {-1, -1};
    static const bool ok = pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
    read_end = fds[0];
    write_end = fds[1];
    return ok;
}

StopSignals::StopSignals(std::function<void(int)> on_stop) : state_(std::make_unique<State>()) {
    if (g_active.exchange(true))
        throw std::logic_error("StopSignals: only one may be active in a process");
    state_->on_stop = std::move(on_stop);
    int quit[2];
    if (!SignalPipe(state_->signal_read, state_->signal_write) || pipe2(quit, O_CLOEXEC) != 0) {
        g_active.store(false);
        throw std::system_error(errno, std::generic_category(), "StopSignals pipe");
    }
    unsigned char stale = 0;
    while (read(state_->signal_read, &stale, 1) == 1) {
        // a request that came after the previous owner left is not ours
    }
    state_->quit_read = quit[0];
    state_->quit_write = quit[1];
    g_signal_pipe.store(state_->signal_write);
    state_->thread = std::thread([state = state_.get()] { state->Loop(); });
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(kStopSignals[i], &action, &state_->previous[i]);
    }
}

StopSignals::~StopSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // One exchange per signal: there is no moment with the default action in between.
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        sigaction(kStopSignals[i], retired_ ? &ignore : &state_->previous[i], nullptr);
    g_signal_pipe.store(-1);
    const char quit = 'q';
    (void)write(state_->quit_write, &quit, 1);
    if (state_->thread.joinable())
        state_->thread.join(); // the loop leaves as soon as it sees the quit byte
    close(state_->quit_read);
    close(state_->quit_write);
    g_active.store(false);
}

} // namespace mvr::service
