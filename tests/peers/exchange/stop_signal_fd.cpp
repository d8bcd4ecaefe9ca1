/*
 * Blocks SIGTERM and SIGINT so they wait on the returned signalfd instead of ending the process,
 * and ignores SIGPIPE.
 */
#include "tests/peers/exchange/stop_signal_fd.h"

#include <sys/signalfd.h>

#include <csignal>

namespace mvr::peers {

int StopSignalDescriptor() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &stop, SFD_CLOEXEC);
}

} // namespace mvr::peers
