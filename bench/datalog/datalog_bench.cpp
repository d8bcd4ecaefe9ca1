// Appending 250-byte records to the data log, from 1 and 8 threads, against the floor: a
// plain memcpy of the same bytes into a mapped file of the same size, measured in the same
// run. Each append benchmark reports its time per record as a ratio to the floor's
// ("ratio_to_floor"); the goal is within 2x single-threaded.
#include "quillion/store/data_log.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using mvr4::server::DataLog;
using mvr4::server::version_2_0::Message;

constexpr std::uint32_t kRecordBytes = 250;
constexpr std::uint32_t kTextBytes = kRecordBytes - 6 - 26;
constexpr std::uint32_t kFileBytes = 256u * 1024 * 1024;
constexpr int kIterations = 100'000; // per thread: 8 threads fill 200 MB of the 256 MB

std::string BenchPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("datalog-bench-") + std::to_string(::getpid()) + "-" + name))
        .string();
}

// The floor's file: created, reserved and mapped like the data log, then written with memcpy.
class PlainMapping {
public:
    explicit PlainMapping(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd_ < 0 || ::posix_fallocate(fd_, 0, kFileBytes) != 0) {
            throw std::runtime_error("cannot create the floor's file");
        }
        void* base = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (base == MAP_FAILED) {
            throw std::runtime_error("cannot map the floor's file");
        }
        base_ = static_cast<char*>(base);
    }
    ~PlainMapping() {
        ::munmap(base_, kFileBytes);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    char* Base() const { return base_; }

private:
    std::string path_;
    int fd_ = -1;
    char* base_ = nullptr;
};

std::mutex g_floor_mutex;
std::map<int, double> g_floor_ns; // per thread count
std::unique_ptr<PlainMapping> g_plain;
std::unique_ptr<DataLog> g_log;

double NsPerRecord(std::chrono::steady_clock::duration elapsed, std::int64_t records) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / double(records);
}

void BM_MemcpyFloor(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_plain = std::make_unique<PlainMapping>(BenchPath("floor"));
    }
    char record[kRecordBytes];
    std::memset(record, 'x', sizeof record);
    // Each thread writes its own stretch of the file: no coordination at all.
    std::uint64_t offset = std::uint64_t(state.thread_index()) * kIterations * kRecordBytes;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(g_plain->Base() + offset, record, kRecordBytes);
        benchmark::ClobberMemory();
        offset += kRecordBytes;
    }
    const double ns = NsPerRecord(std::chrono::steady_clock::now() - start, state.iterations());
    state.SetBytesProcessed(state.iterations() * kRecordBytes);
    if (state.thread_index() == 0) {
        std::lock_guard lock(g_floor_mutex);
        g_floor_ns[state.threads()] = ns;
        state.counters["ns_per_record"] = ns;
        g_plain.reset();
    }
}

void BM_DataLogAppend(benchmark::State& state) {
    if (state.thread_index() == 0) {
        const auto path = BenchPath("log");
        std::filesystem::remove(path);
        g_log = std::make_unique<DataLog>(path, kFileBytes);
    }
    const Message record('A', 0, std::string(kTextBytes, 'x'), 1, 2, 3);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (g_log->Put(record) == DataLog::npos) {
            state.SkipWithError("the log is full");
            break;
        }
    }
    const double ns = NsPerRecord(std::chrono::steady_clock::now() - start, state.iterations());
    state.SetBytesProcessed(state.iterations() * kRecordBytes);
    if (state.thread_index() == 0) {
        std::lock_guard lock(g_floor_mutex);
        state.counters["ns_per_record"] = ns;
        if (const auto floor = g_floor_ns.find(state.threads()); floor != g_floor_ns.end()) {
            state.counters["ratio_to_floor"] = ns / floor->second;
        }
        const auto path = g_log->Path();
        g_log.reset();
        std::filesystem::remove(path);
    }
}

// Floor first, then the append it is compared with, for each thread count.
BENCHMARK(BM_MemcpyFloor)->Threads(1)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_DataLogAppend)->Threads(1)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_MemcpyFloor)->Threads(8)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_DataLogAppend)->Threads(8)->Iterations(kIterations)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
