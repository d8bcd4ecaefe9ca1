// A writer process for the kill test: opens the data log named on the command line (which
// fills what an earlier killed writer left unfinished), appends from several threads and
// acknowledges each record on the standard output once Put has returned, one line per
// record written with a single write(2): "<id> <round> <thread> <index>". When the number of
// acknowledgements given reaches the kill count, the process kills itself with SIGKILL,
// wherever its other threads are. It first writes "holes <n>" to the standard error: the
// unfinished records its open filled.
#include "kill_record.h"
#include "quillion/store/data_log.h"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

void WriteLine(int fd, const std::string& line) {
    // One write per line: a pipe takes it whole (it is far below PIPE_BUF).
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        WriteLine(2, "usage: store_kill_writer <log> <size> <threads> <round> <kill after>\n");
        return 2;
    }
    const std::string path = argv[1];
    const auto size = static_cast<std::uint32_t>(std::stoul(argv[2]));
    const int threads = std::stoi(argv[3]);
    const int round = std::stoi(argv[4]);
    const std::uint64_t kill_after = std::stoull(argv[5]);

    auto reporter = quillion::MakeStoreReporter([](quillion::StoreSeverity, std::string_view text) {
        WriteLine(2, fmt::format("{}\n", text));
    });
    mvr4::server::DataLog log(path, size, reporter);
    WriteLine(2, fmt::format("holes {}\n", log.Holes().size())); // read by the test first

    std::atomic<std::uint64_t> acknowledged{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0;; ++i) {
                const std::uint32_t id = log.Put(kill_test::RecordOf(round, t, i));
                if (id == mvr4::server::DataLog::npos) {
                    return; // full
                }
                WriteLine(1, fmt::format("{} {} {} {}\n", id, round, t, i));
                if (acknowledged.fetch_add(1) + 1 == kill_after) {
                    ::raise(SIGKILL);
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    return 3; // the log ran full before the kill
}
