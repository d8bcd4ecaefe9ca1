// mvr-fake-exchange: the exchange's communication server for runs of the real gateway.
// SIGTERM or SIGINT ends it cleanly; its events go to standard output, one line each.
#include "tests/peers/exchange/exchange_options.h"
#include "tests/peers/exchange/exchange_server.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

// The stop signals arrive on a descriptor the server waits on with its sockets.
int StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &stop, SFD_CLOEXEC);
}

} // namespace

int main(int argc, char** argv) {
    const auto parsed = mvr::peers::ParseExchangeOptions({argv + 1, argv + argc});
    if (parsed.help) {
        std::fputs(parsed.message.c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), stderr);
        return 2;
    }
    const int stop = StopSignals();
    if (stop < 0) {
        std::perror("mvr-fake-exchange: signalfd");
        return 1;
    }
    try {
        mvr::peers::ExchangeServer server(*parsed.options);
        server.Serve(stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mvr-fake-exchange: %s\n", e.what());
        ::close(stop);
        return 1;
    }
    ::close(stop);
    return 0;
}
