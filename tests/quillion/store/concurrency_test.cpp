// Many writers append while a reader walks the log: the reader must only ever see whole
// records, and every record must land exactly once.
#include "quillion/store/data_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::version_2_0::Message;

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 10'000;

// The text says who wrote it and repeats a check character, so a torn or mixed record
// shows; lengths vary so that records straddle every alignment.
Message RecordOf(int thread, int index) {
    const char check = static_cast<char>('a' + (thread * 7 + index) % 26);
    std::string text = "TB" + std::to_string(thread) + ":" + std::to_string(index) + ":";
    text.append(static_cast<std::size_t>(index % 37), check);
    return Message(static_cast<std::uint8_t>('0' + thread), static_cast<std::uint8_t>(thread % 3),
                   text, static_cast<std::uint32_t>(thread * kPerThread + index),
                   static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(index) + 1);
}

bool IsWhole(const Message& m) {
    const int thread = m.UserId() - '0';
    const auto index = static_cast<int>(m.Reference()) - thread * kPerThread;
    return thread >= 0 && thread < kThreads && index >= 0 && index < kPerThread &&
           m == RecordOf(thread, index);
}

struct Sizing {
    const char* name;
    std::uint32_t size;
    std::uint32_t limit; // 0: the log does not grow
};

constexpr std::uint32_t kMiB = 1024 * 1024;
constexpr Sizing kSizings[] = {
    {"FixedSize", 8 * kMiB, 0},
    // Grows several times while the writers append and the reader follows.
    {"Growing", kMiB, 8 * kMiB},
};

class DataLogConcurrency : public ::testing::TestWithParam<Sizing> {};

TEST_P(DataLogConcurrency, EightWritersAndAReader) {
    store_test::TempDir dir;
    DataLog log(dir.File("concurrent.log"), GetParam().size, {}, {}, GetParam().limit);

    // The reader follows the end of the log as it grows, so it reads most records just as
    // they are published, and checks each one.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> bad{0};
    std::uint64_t followed = 0;
    std::thread reader([&] {
        auto it = log.end();
        while (it == log.end()) {
            it = log.begin();
            if (done.load(std::memory_order_acquire) && it == log.end()) {
                return;
            }
        }
        for (;;) {
            if (!IsWhole(*it)) {
                bad.fetch_add(1);
            }
            ++followed;
            auto next = it;
            while ((++next) == log.end()) {
                next = it;
                if (done.load(std::memory_order_acquire)) {
                    if ((++next) == log.end()) {
                        return; // the writers are done and this is the last record
                    }
                    break;
                }
            }
            it = next;
        }
    });

    std::vector<std::vector<std::uint32_t>> offsets(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            offsets[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                offsets[t].push_back(log.Put(RecordOf(t, i)));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(followed, std::uint64_t(kThreads) * kPerThread);

    // Offsets: none refused, all distinct, and together they tile the log from 0.
    std::map<std::uint32_t, std::uint64_t> sizes;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_NE(offsets[t][i], DataLog::npos);
            sizes.emplace(offsets[t][i], RecordOf(t, i).PayloadLength() + 6);
        }
    }
    ASSERT_EQ(sizes.size(), std::size_t(kThreads) * kPerThread);
    std::uint64_t expected = 0;
    for (const auto& [offset, size] : sizes) {
        ASSERT_EQ(offset, expected);
        expected += size;
    }
    EXPECT_EQ(log.WriteOffset(), expected);

    // A final walk sees every record once, whole.
    std::set<std::uint32_t> seen;
    for (auto it = log.begin(); it != log.end(); ++it) {
        const Message m = *it;
        ASSERT_TRUE(IsWhole(m));
        seen.insert(m.Reference());
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads) * kPerThread);
}

INSTANTIATE_TEST_SUITE_P(Sizings, DataLogConcurrency, ::testing::ValuesIn(kSizings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
