// SIGTERM and SIGINT as the stop control. They are blocked, so no thread ever runs a handler
// for them: a thread of our own reads them from a signalfd and calls the handler in ordinary
// context. A stop request therefore waits in the kernel until that thread takes it, however
// busy or deep in a system call the thread the kernel would have interrupted happens to be.
#include "platform/service/service.h"
#include "platform/sync/unique_fd.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace mvr::service {
namespace {

constexpr std::array<int, 2> kStopSignals = {SIGTERM, SIGINT};

std::atomic<bool> g_active{false};

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kStopSignals)
        sigaddset(&set, sig);
    return set;
}

void SetAction(int sig, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, previous);
}

} // namespace

void BlockStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignals::State {
    std::function<void(int)> on_stop;
    UniqueFd signals;
    UniqueFd quit_read, quit_write;
    sigset_t previous_mask{};
    std::array<struct sigaction, kStopSignals.size()> previous{};
    std::thread thread;

    void Loop() {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{signals.get(), POLLIN, 0},
                                      pollfd{quit_read.get(), POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return; // the owner is going away
            signalfd_siginfo info{};
            if (read(signals.get(), &info, sizeof info) == sizeof info && on_stop)
                on_stop(static_cast<int>(info.ssi_signo));
        }
    }

    // A request that came while the owner was going away finds it stopping already: it is
    // neither the next holder's nor the previous disposition's.
    void Drain() const {
        signalfd_siginfo info{};
        while (read(signals.get(), &info, sizeof info) == sizeof info) {
        }
    }
};

StopSignals::StopSignals(std::function<void(int)> on_stop) : state_(std::make_unique<State>()) {
    if (g_active.exchange(true))
        throw std::logic_error("StopSignals: only one may be active in a process");
    state_->on_stop = std::move(on_stop);
    const sigset_t set = StopSet();
    int quit[2];
    if (pipe2(quit, O_CLOEXEC) != 0) {
        g_active.store(false);
        throw std::system_error(errno, std::generic_category(), "StopSignals pipe");
    }
    state_->quit_read.reset(quit[0]);
    state_->quit_write.reset(quit[1]);
    state_->signals.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!state_->signals) {
        g_active.store(false);
        throw std::system_error(errno, std::generic_category(), "StopSignals signalfd");
    }
    // Blocked before the reading thread is made, so that it and every later thread of this
    // one inherit the mask. The default action, not an ignored one, so that a request is kept
    // pending for the signalfd rather than discarded.
    pthread_sigmask(SIG_BLOCK, &set, &state_->previous_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        SetAction(kStopSignals[i], SIG_DFL, &state_->previous[i]);
    state_->thread = std::thread([state = state_.get()] { state->Loop(); });
}

StopSignals::~StopSignals() {
    const char quit = 'q';
    (void)write(state_->quit_write.get(), &quit, 1);
    if (state_->thread.joinable())
        state_->thread.join(); // the loop leaves as soon as it sees the quit byte
    state_->Drain();
    // Still blocked here: a retired owner's signals go straight to ignored, with no moment
    // in which one could end the process by the default action.
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (retired_)
            SetAction(kStopSignals[i], SIG_IGN, nullptr);
        else
            sigaction(kStopSignals[i], &state_->previous[i], nullptr);
    }
    sigset_t unblock;
    sigemptyset(&unblock);
    for (const int sig : kStopSignals) {
        if (!sigismember(&state_->previous_mask, sig))
            sigaddset(&unblock, sig);
    }
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    g_active.store(false);
}

} // namespace mvr::service
