// mvr-fake-exchange-db: the exchange's side of connections 1 and 2 for runs of the real
// gateway. SIGTERM or SIGINT ends it cleanly; its events go to standard output, one line each.
#include "tests/peers/exchange-db/db_exchange.h"
#include "tests/peers/exchange/stop_signal_fd.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    const auto parsed = exchange_db::ParseDbExchangeOptions({argv + 1, argv + argc});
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
        std::perror("mvr-fake-exchange-db: signalfd");
        return 1;
    }
    int status = 0;
    try {
        exchange_db::DbExchange exchange(*parsed.options);
        exchange.Serve(stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mvr-fake-exchange-db: %s\n", e.what());
        status = 1;
    }
    ::close(stop);
    return status;
}
