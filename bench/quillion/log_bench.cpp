// Throughput of the memory-mapped trace logger against spdlog's file logger writing the
// same lines, on one thread and on four. Both write to files of the same folder. After the run the
// ratio of the two (spdlog's time per line over ours: above 1 means the trace logger is faster) is
// printed for each thread count.
#include "quillion/log/trace_logger.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

std::filesystem::path BenchDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillion-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// A trace log in steady state: its ring (64 MiB here, so that the run passes it several
// times; the layout is the same as at 1 GiB) has been written round once, as a
// long-lived file has, so the run does not measure the first touch of fresh pages.
quillion::MemoryMapLogger& TraceLog() {
    static quillion::MemoryMapLogger& logger = [&]() -> quillion::MemoryMapLogger& {
        constexpr std::uint64_t kFileSize = 64ULL << 20;
        quillion::testing::SetTraceLogFileSize(kFileSize);
        static quillion::MemoryMapLogger made((BenchDir() / "trace.log").string());
        const std::u16string filler(4000, u'.');
        for (std::uint64_t written = 0; written < kFileSize; written += filler.size())
            made.stream().write(filler.c_str(), INT_MAX);
        return made;
    }();
    return logger;
}

spdlog::logger& SpdLog() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto made = spdlog::basic_logger_mt("bench", (BenchDir() / "spdlog.log").string(), true);
        // The same head as a trace line: thread id, level, local time to the millisecond.
        made->set_pattern("%-10t <%l>:[%Y/%m/%d %H:%M:%S.%e]= %v");
        made->set_level(spdlog::level::trace);
        return made;
    }();
    return *logger;
}

void BM_TraceLogger(benchmark::State& state) {
    auto& logger = TraceLog();
    int i = 0;
    for (auto _ : state)
        logger.trace(u"Scheduler: %s, Module: %s, order %d accepted", u"S1", u"CScheduler", ++i);
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state) {
    auto& logger = SpdLog();
    int i = 0;
    for (auto _ : state)
        logger.info("Scheduler: {}, Module: {}, order {} accepted", "S1", "CScheduler", ++i);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TraceLogger)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(4)->UseRealTime();

// Collects each run's time per line and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const double perLine = run.GetAdjustedRealTime() / run.threads;
            const bool ours = run.run_name.function_name == "BM_TraceLogger";
            (ours ? ours_ : reference_)[run.threads] = perLine;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [threads, ours] : ours_) {
            const auto reference = reference_.find(threads);
            if (reference == reference_.end() || ours <= 0)
                continue;
            std::cout << "ratio spdlog/trace-logger time per line, " << threads
                      << " thread(s): " << reference->second / ours << "\n";
        }
    }

private:
    std::map<int, double> ours_;
    std::map<int, double> reference_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    spdlog::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(BenchDir(), ignored);
    return 0;
}
