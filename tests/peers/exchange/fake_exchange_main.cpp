// mvr-fake-exchange: the exchange's communication server for runs of the real gateway.
// SIGTERM or SIGINT ends it cleanly; its events go to standard output, one line each.
#include "tests/peers/exchange/exchange_options.h"
#include "tests/peers/exchange/exchange_server.h"
#include "tests/peers/exchange/stop_signal_fd.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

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
    const int stop = mvr::peers::StopSignalDescriptor();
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
