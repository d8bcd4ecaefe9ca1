// A gateway started again on a data log that a machine crash damaged (a page of zeros amid
// its records), with the fake exchange and a broker in this process: the standby still takes
// every record the primary stores after the restart, and the primary takes up the exchange's
// numbering from the records it kept, asks for the frames it lost and keeps none twice.
#include "quillion/store/data_log.h"
#include "tests/road/road_recovery_fixture.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace mvr::road {
namespace {

using mvr4::server::version_2_0::Message;
using mvr4::server::version_2_0::RecordOrigin;

// A record as the two gateways' logs are compared: everything it holds.
std::string RecordWhole(const Message& m) {
    return std::to_string(m.ConnectionId()) + "|" + std::to_string(m.Reference()) + "|" +
           static_cast<char>(m.UserId()) + "|" + std::to_string(m.CreationTime()) + "|" +
           std::to_string(m.TransmissionTime()) + "|" + m.Text();
}

// The last "RECEIVED 406" line of the exchange: the gateway's number and the exchange's.
std::pair<std::string, std::string> LastReceivedAnswer(const std::string& exchange_output) {
    std::pair<std::string, std::string> last;
    std::istringstream lines(exchange_output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("RECEIVED 406 gateway-last=", 0) != 0)
            continue;
        last.first = line.substr(26, 8);
        last.second = line.substr(line.find("exchange-last=") + 14, 8);
    }
    return last;
}

// How many times `what` begins a line of `output`.
int LinesStartingWith(const std::string& output, std::string_view what) {
    int n = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        n += line.rfind(what, 0) == 0 ? 1 : 0;
    return n;
}

// The highest number of the exchange's "<label>seq=NNNNNNNN" lines.
std::uint32_t HighestSequence(const std::string& output, std::string_view label) {
    std::uint32_t highest = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) == 0 && line.size() >= label.size() + 12)
            highest = std::max<std::uint32_t>(
                highest, static_cast<std::uint32_t>(std::stoul(line.substr(label.size() + 4, 8))));
    }
    return highest;
}

// Today's data log of a gateway whose log directory is `directory`, made as large as the
// gateway's smallest and filled by one empty record up to the last `room` bytes.
void FillTodaysLog(const std::filesystem::path& directory, std::uint32_t room) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    char today[16];
    ASSERT_EQ(std::strftime(today, sizeof today, "%Y%m%d", &local), 8u);
    constexpr std::uint32_t kSmallestLog = 100u << 20;
    mvr4::server::DataLog log(mvr4::server::DataLogFileName(directory.string() + "/", today),
                              kSmallestLog);
    ASSERT_NE(log.Put(Message{}, kSmallestLog - room - quillion::kFrameOverhead),
              mvr4::server::DataLog::npos);
}

// The records of a log from offset `from` on, by their content.
std::multiset<std::string> RecordsFrom(const std::vector<LoggedRecord>& records,
                                       std::uint64_t from) {
    std::multiset<std::string> out;
    for (const auto& r : records) {
        if (r.offset >= from)
            out.insert(RecordWhole(r.message));
    }
    return out;
}

// What `wanted` holds more often than `held`, a line each (the first few).
std::string NotHeld(const std::multiset<std::string>& wanted,
                    const std::multiset<std::string>& held) {
    std::string out;
    int lines = 0;
    for (auto it = wanted.begin(); it != wanted.end(); it = wanted.upper_bound(*it)) {
        if (held.count(*it) < wanted.count(*it) && ++lines <= 20)
            out += it->substr(0, 80) + "\n";
    }
    return out;
}

// 400 orders, a clean stop, a page of zeros amid the primary's records, a restart and 30
// more orders: every record the primary stores after the restart reaches the standby, at
// the primary's place, and the standby keeps the records the primary lost; both sides
// report those records.
TEST_F(RoadRecoveryTest, TheStandbyTakesEveryRecordThePrimaryStoresAfterARestartOnDamage) {
    ASSERT_EQ(rig_->StartExchange(), "");
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
    ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(SendOrders(1, 400));
    const auto primary_log = rig_->DataLogs("primary").front();
    broker_.reset();
    ASSERT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
    const auto before = ReadDataLog(primary_log);
    ASSERT_FALSE(before.empty());
    const std::uint64_t end_before =
        before.back().offset + before.back().message.PayloadLength() + quillion::kFrameOverhead;
    ASSERT_NE(ZeroPageAmidRecords(primary_log), 0u);
    const auto standby_log = rig_->DataLogs("standby").front();
    const std::size_t standby_before = ReadDataLog(standby_log).size();

    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(2));
    ASSERT_TRUE(rig_->Primary()->Logs("damaged stretches")) << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(SendOrders(401, 30));
    EXPECT_EQ(rig_->StopPrimary(), 0) << rig_->Story();

    const auto primary = ReadDataLog(primary_log);
    const auto after_restart = RecordsFrom(primary, end_before);
    ASSERT_GE(after_restart.size(), 60u);
    std::vector<LoggedRecord> standby;
    const auto until = std::chrono::steady_clock::now() + kRecoveryPatience;
    do {
        standby = ReadDataLog(standby_log);
        if (NotHeld(after_restart, RecordsFrom(standby, 0)).empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(NotHeld(after_restart, RecordsFrom(standby, 0)), "") << rig_->Story();
    EXPECT_GT(standby.size(), standby_before);

    // Each of the primary's records (the filler of its damaged stretch aside) lies at the
    // same place in the standby's log.
    std::map<std::uint32_t, std::string> standby_at;
    for (const auto& r : standby)
        standby_at[r.offset] = RecordWhole(r.message);
    int misplaced = 0;
    for (const auto& r : primary) {
        const auto it = standby_at.find(r.offset);
        misplaced += r.message.ConnectionId() != Message::kNoConnection &&
                     (it == standby_at.end() || it->second != RecordWhole(r.message));
    }
    EXPECT_EQ(misplaced, 0);

    // The records of the zeroed page are kept only by the standby, and both sides say so.
    const auto primary_holds = RecordsFrom(primary, 0);
    std::size_t standby_only = 0;
    for (const auto& r : standby)
        standby_only += r.message.ConnectionId() != Message::kNoConnection &&
                        primary_holds.count(RecordWhole(r.message)) == 0;
    EXPECT_GT(standby_only, 0u);
    EXPECT_NE(rig_->Primary()->EventLogText().find("This data log lost the records from offset"),
              std::string::npos)
        << rig_->Story();
    EXPECT_NE(rig_->Standby()->EventLogText().find("and this standby holds " +
                                                   std::to_string(standby_only) + " of them"),
              std::string::npos)
        << rig_->Story();
}

// The exchange's frames on a page of zeros: the restarted primary answers with the number the
// exchange is at, asks for the frames it lost and keeps each of the exchange's numbers once.
TEST_F(RoadRecoveryTest, ARestartOnDamageAsksForTheLostFramesAndKeepsEachFrameOnce) {
    ASSERT_EQ(rig_->StartExchange(), "");
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
    ASSERT_NO_FATAL_FAILURE(SendOrders(1, 200));
    ASSERT_NO_FATAL_FAILURE(StopAndDamagePrimary());

    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(2));
    const auto [gateway_last, exchange_last] = LastReceivedAnswer(rig_->Exchange()->Output());
    EXPECT_EQ(gateway_last, exchange_last) << rig_->Story();
    EXPECT_TRUE(rig_->Exchange()->Says("RECEIVED 405 from=")) << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(SendOrders(201, 5));

    const std::uint32_t last = static_cast<std::uint32_t>(std::stoul(exchange_last));
    std::map<std::uint32_t, int> kept;
    const auto each_once = [&] {
        kept.clear();
        for (const auto& r : ReadDataLog(rig_->DataLogs("primary").front())) {
            if (r.message.ConnectionId() == 0 && r.message.Origin() == RecordOrigin::data_received)
                ++kept[r.message.Reference()];
        }
        for (std::uint32_t n = 1; n <= last; ++n) {
            if (kept[n] != 1)
                return false;
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + kRecoveryPatience;
    while (!each_once() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string wrong;
    for (std::uint32_t n = 1; n <= last; ++n) {
        if (kept[n] != 1)
            wrong += std::to_string(n) + " kept " + std::to_string(kept[n]) + " times\n";
    }
    EXPECT_EQ(wrong, "") << rig_->Story();
}

// The data log fills while orders go out and their reports come in; the gateway goes on,
// stops (cleanly, or killed) and starts again on the same full log: its 406 names the
// exchange's last number, so nothing is sent twice, and the next orders take numbers never
// used.
TEST_F(RoadRecoveryTest, ARestartOnAFullLogTakesUpTheNumbersUsedAfterItFilled) {
    for (const int stop : {0, SIGKILL}) {
        SCOPED_TRACE(stop == 0 ? "clean stop" : "killed");
        rig_ = std::make_unique<RoadRig>(RoadOptions{});
        ASSERT_NO_FATAL_FAILURE(FillTodaysLog(rig_->Dir() / "primary", 6000));
        ASSERT_EQ(rig_->StartExchange(), "");
        ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
        ASSERT_NO_FATAL_FAILURE(SendOrders(1, 60));
        ASSERT_TRUE(rig_->Primary()->Logs("is full")) << rig_->Story();
        const std::uint32_t orders_before = HighestSequence(rig_->Exchange()->Output(), "ORDER ");
        broker_.reset();
        rig_->StopPrimary(stop);

        ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(2));
        const auto [gateway_last, exchange_last] = LastReceivedAnswer(rig_->Exchange()->Output());
        EXPECT_EQ(gateway_last, exchange_last) << rig_->Story();
        ASSERT_NO_FATAL_FAILURE(SendOrders(61, 3));
        const std::string exchange = rig_->Exchange()->Output();
        EXPECT_EQ(LinesStartingWith(exchange, "RESENT "), 0) << rig_->Story();
        EXPECT_EQ(LinesStartingWith(exchange, "DUPLICATE "), 0) << rig_->Story();
        EXPECT_EQ(HighestSequence(exchange, "ORDER "), orders_before + 3) << rig_->Story();
        EXPECT_EQ(rig_->Primary()->EventLogText().find("Wrong SeqNum"), std::string::npos)
            << rig_->Story();
        EXPECT_EQ(rig_->Primary()->EventLogText().find("wrong sequence number"), std::string::npos)
            << rig_->Story();
        EXPECT_TRUE(rig_->Primary()->Logs(".log.unstored says")) << rig_->Story();
        broker_.reset();
    }
}

} // namespace
} // namespace mvr::road
