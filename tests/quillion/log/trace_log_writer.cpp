// Writes numbered trace lines into a trace log from several threads; run as a separate
// process by the tests that share one file between processes.
// Usage: trace_log_writer <path> <file size> <process tag> <threads> <lines per thread>
#include "quillion/log/trace_logger.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    const std::string path = argv[1];
    quillion::testing::SetTraceLogFileSize(std::stoull(argv[2]));
    const int tag = std::stoi(argv[3]);
    const int threads = std::stoi(argv[4]);
    const int lines = std::stoi(argv[5]);
    quillion::MemoryMapLogger logger(path);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                logger.trace(u"P%d T%d L%d %s", tag, t, i, u"payload-payload-payload");
        });
    for (auto& worker : workers)
        worker.join();
    return 0;
}
