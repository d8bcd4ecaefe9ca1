// A writer process with several appending threads is killed at random points, round after
// round, each round reopening the same log. Every record whose append returned (the writer
// acknowledged it on a pipe before counting it) must be found whole at its id afterwards,
// no id may be handed out twice, and every reader must walk to every such record.
#include "kill_record.h"
#include "platform/process/process.h"
#include "quillion/store/data_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::DataLogStreamReader;
using mvr4::server::version_2_0::Message;

namespace {

constexpr int kRounds = 12;
constexpr int kThreads = 8;
constexpr std::uint32_t kLogSize = 128u * 1024 * 1024;

struct Acknowledged {
    int round;
    int thread;
    std::uint32_t index;
};

// Parses "<id> <round> <thread> <index>" lines; a line cut by the kill is not one.
std::map<std::uint32_t, Acknowledged> ParseAcks(const std::string& output) {
    std::map<std::uint32_t, Acknowledged> acks;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint32_t id = 0;
        Acknowledged a{};
        if (fields >> id >> a.round >> a.thread >> a.index) {
            acks.emplace(id, a);
        }
    }
    return acks;
}

// The writer's "holes <n>" line.
std::uint64_t FilledHoles(const std::string& error) {
    std::istringstream in(error);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("holes ", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

template <class Store> std::set<std::uint32_t> WalkPositions(Store& store) {
    std::set<std::uint32_t> positions;
    for (auto it = store.begin(); it != store.end(); ++it) {
        positions.insert(it.Position());
    }
    return positions;
}

TEST(DataLogKill, KilledWriterLosesNoAcknowledgedRecordAndReusesNoId) {
    store_test::TempDir dir;
    const auto path = dir.File("MVR__20240315.log");
    const auto seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uint64_t> kill_after(200, 2000);

    std::map<std::uint32_t, Acknowledged> acknowledged;
    std::uint64_t holes_filled = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        mvr::process::Options options;
        options.argv = {KILL_WRITER,
                        path,
                        std::to_string(kLogSize),
                        std::to_string(kThreads),
                        std::to_string(round),
                        std::to_string(kill_after(random))};
        options.capture_output = true;
        options.capture_error = true;
        options.timeout = std::chrono::seconds(120);
        const auto result = mvr::process::Run(options);
        ASSERT_EQ(result.outcome, mvr::process::Result::Outcome::Signalled)
            << mvr::process::Describe(result, options) << "\n"
            << result.error;
        ASSERT_EQ(result.term_signal, SIGKILL);
        ASSERT_FALSE(result.truncated);
        holes_filled += FilledHoles(result.error);
        for (const auto& [id, ack] : ParseAcks(result.output)) {
            const auto [it, added] = acknowledged.emplace(id, ack);
            EXPECT_TRUE(added) << "id " << id << " of round " << it->second.round
                               << " handed out again in round " << round;
        }
    }
    std::cout << acknowledged.size() << " records acknowledged, " << holes_filled
              << " unfinished records filled\n";
    ASSERT_FALSE(acknowledged.empty());

    // Opening for writing fills what the last writer left unfinished.
    DataLog log(path, kLogSize);
    std::uint64_t end_of_acknowledged = 0;
    std::size_t lost = 0;
    for (const auto& [id, ack] : acknowledged) {
        const Message expected = kill_test::RecordOf(ack.round, ack.thread, ack.index);
        Message found;
        if ((log.ReadRecord(id, found) == 0 || found != expected) && lost++ < 5) {
            ADD_FAILURE() << "record of round " << ack.round << ", thread " << ack.thread
                          << ", index " << ack.index << " not found at its id " << id;
        }
        end_of_acknowledged = std::max(end_of_acknowledged, id + expected.PayloadLength() + 6);
    }
    EXPECT_EQ(lost, 0u);

    // Every reader walks to every acknowledged record.
    const auto mapped = WalkPositions(log);
    DataLog reader(quillion::read_only, path);
    const auto read_only = WalkPositions(reader);
    DataLogStreamReader stream(path);
    const auto streamed = WalkPositions(stream);
    EXPECT_EQ(read_only, mapped);
    EXPECT_EQ(streamed, mapped);
    std::size_t unreached = 0;
    for (const auto& entry : acknowledged) {
        unreached += mapped.count(entry.first) == 0;
    }
    EXPECT_EQ(unreached, 0u);

    // New appends get new ids.
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t id = log.Put(kill_test::RecordOf(kRounds, 0, i));
        ASSERT_NE(id, DataLog::npos);
        EXPECT_GE(id, end_of_acknowledged);
        EXPECT_EQ(acknowledged.count(id), 0u);
    }
}

} // namespace
