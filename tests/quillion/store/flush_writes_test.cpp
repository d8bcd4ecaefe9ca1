// What the data log asks the disk to write per byte appended, at a steady flow and at a
// trickle: about what was appended, never the pages readied for appends over and over.
#include "quillion/store/data_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using mvr4::server::DataLog;
using mvr4::server::version_2_0::Message;
using store_test::TempDir;

namespace flush_writes {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSize = 64u << 20;
constexpr std::uint32_t kRecordBytes = 250;
constexpr std::uint64_t kPage = 4096;
// What the flusher readies before its first round, and how often it flushes.
constexpr std::uint64_t kFirstReadied = 64u << 10;
constexpr auto kRound = 1s;
constexpr auto kStep = 50ms;

// The bytes this process has caused to be written to storage: each time it makes a page of
// a file dirty, the page's size. Nullopt when the kernel does not say.
std::optional<std::uint64_t> WriteBytes() {
    std::ifstream in("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (in >> name >> value) {
        if (name == "write_bytes:") {
            return value;
        }
    }
    return std::nullopt;
}

struct Flow {
    const char* name;
    int records_per_step;
    int steps;
};

struct Measured {
    std::uint64_t appended = 0;
    std::uint64_t written = 0;
    std::uint64_t rounds = 0; // flushes, counted generously
};

// Appends `flow` to a new log at a steady pace and closes it.
Measured RunFlow(const std::string& path, const Flow& flow) {
    const Message record('A', 0, std::string(kRecordBytes - 32, 'x'), 1, 2, 3);
    const auto before = WriteBytes().value_or(0);
    const auto start = std::chrono::steady_clock::now();
    Measured measured;
    {
        DataLog log(path, kSize);
        for (int step = 0; step < flow.steps; ++step) {
            for (int i = 0; i < flow.records_per_step; ++i) {
                EXPECT_NE(log.Put(record), DataLog::npos);
            }
            std::this_thread::sleep_for(kStep);
        }
        measured.appended = log.WriteOffset();
    }
    measured.written = WriteBytes().value_or(0) - before;
    measured.rounds =
        static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start) / kRound) + 2;
    return measured;
}

TEST(FlushWrites, TheDiskWritesAboutWhatIsAppended) {
    if (!WriteBytes()) {
        GTEST_SKIP() << "the kernel does not count the bytes a process writes";
    }
    TempDir dir;
    constexpr Flow kFlows[] = {
        {"steady", 80, 60}, // 400 KB a second
        {"trickle", 1, 60}, // 5 KB a second
    };
    for (const Flow& flow : kFlows) {
        const Measured m = RunFlow(dir.File(std::string(flow.name) + ".log"), flow);
        if (m.written == 0) {
            GTEST_SKIP() << "this file system does not count the bytes written to it";
        }
        // About once per byte appended. Pages written out before the records reached them
        // (readied ahead of a round that then appended less, or half filled when the system
        // wrote them back on its own) are written again: up to 0.7 per byte more seen on a
        // busy machine. So at most twice, beside the first stretch, readied before anything
        // is appended, and the page each round begins in and may end early. Readying pages
        // over and over wrote 2.3 per byte at the steady flow, 14.7 at the trickle.
        const std::uint64_t bound = 2 * m.appended + kFirstReadied + m.rounds * 3 * kPage;
        EXPECT_LE(m.written, bound) << flow.name << ": " << m.appended << " bytes appended, "
                                    << m.written << " written in about " << m.rounds << " flushes ("
                                    << double(m.written) / double(m.appended) << " per byte)";
    }
}

} // namespace
} // namespace flush_writes
