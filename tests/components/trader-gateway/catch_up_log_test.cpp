// The trader's catch-up in pieces over the gateway's own query of a real data log, as the
// gateway's exchange session stores it: frames the log had lost, asked for again and stored
// after higher ids, before the catch-up or after the trader passed them; the exchange going on
// while the trader catches up, called back as each frame is stored; another writer of the log
// still writing its record. Each id reaches the trader once, and the catch-up ends.
#include "components/trader-gateway/replay_gate.h"
#include "gateway/module/kov_module.h"
#include "gateway/service/clients/log_queries.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "quillion/store/mapped_log_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace mvr::trader::catch_up_log_test {
namespace {

using mvr4::server::DataLog;
using mvr4::server::MessageLogQueries;
using mvr4::server::version_2_0::Message;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kBroker = 'A';
constexpr std::uint32_t kLogSize = 16 << 20;
// A bound on a catch-up that is to end, far beyond what it takes on a busy machine.
constexpr auto kCatchUpBound = std::chrono::seconds(120);

std::string Text(std::uint32_t id) {
    return "CA broadcast " + std::to_string(id);
}

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

// What the trader was handed, in order, from any thread.
class Handed {
public:
    ReplayGate::Deliver Hook() {
        return [this](LostMessage m, bool) {
            const std::lock_guard lock(mutex_);
            texts_match_ = texts_match_ && m.text == text::Widen(Text(m.id));
            ids_.push_back(m.id);
            return S_OK;
        };
    }
    std::vector<std::uint32_t> Ids() const {
        const std::lock_guard lock(mutex_);
        return ids_;
    }
    std::vector<std::uint32_t> Sorted() const {
        auto ids = Ids();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    bool TextsMatch() const {
        const std::lock_guard lock(mutex_);
        return texts_match_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> ids_;
    bool texts_match_ = true;
};

class LogCatchUp : public ::testing::Test {
protected:
    LogCatchUp()
        : log_(std::make_shared<DataLog>(Path(), kLogSize)),
          queries_(module_, dir_.Path().string() + "/", log_) {}

    std::string Path() const {
        return mvr4::server::DataLogFileName(dir_.Path().string() + "/", "20261213");
    }
    // A broadcast of connection 0 as the exchange session stores it.
    void Store(std::uint32_t id) { log_->Put(Message('?', 0, Text(id), id, id, id)); }
    // The gateway's callback of what it stored.
    static LostMessage Callback(std::uint32_t id) { return {text::Widen(Text(id)), id, id, id, 0}; }
    // Stored, then called back, as the gateway does.
    void StoreAndCall(ReplayGate& gate, std::uint32_t id) {
        Store(id);
        EXPECT_EQ(gate.Live(Callback(id)), S_OK) << id;
    }

    // A piece as the remote link fetches it: the gateway's query, its arrays read.
    HRESULT Fetch(std::int16_t connection, std::uint32_t after, std::size_t most,
                  std::vector<LostMessage>& piece, std::u16string& error) {
        SAFEARRAY* out[4] = {};
        const HRESULT hr =
            queries_.LogGetMessages(connection, kBroker, after, static_cast<LONG>(most), &out[0],
                                    &out[1], &out[2], &out[3]);
        std::vector<mvr::SafeArray> arrays;
        for (auto* array : out)
            arrays.emplace_back(array);
        if (FAILED(hr)) {
            error = u"the query failed";
            return hr;
        }
        LONG upper = -1;
        SafeArrayGetUBound(arrays[0].Get(), 1, &upper);
        for (LONG i = 0; i <= upper; ++i) {
            BSTR text = nullptr;
            LostMessage m;
            SafeArrayGetElement(arrays[0].Get(), &i, &text);
            SafeArrayGetElement(arrays[1].Get(), &i, &m.id);
            m.text = std::u16string(BstrView(text));
            SysFreeString(text);
            piece.push_back(std::move(m));
        }
        return S_OK;
    }
    ReplayGate::Fetch FetchHook() {
        return [this](std::int16_t connection, std::uint32_t after, std::size_t most,
                      std::vector<LostMessage>& piece, std::u16string& error) {
            return Fetch(connection, after, most, piece, error);
        };
    }
    // A registration and its replay after `after`, with its first piece fetched.
    static void Begin(ReplayGate& gate, std::uint32_t after) {
        gate.Hold(0);
        gate.BeginReplay(0, after);
        std::u16string error;
        ASSERT_EQ(gate.FetchNext(error), S_OK) << text::Narrow(error);
    }
    // As the trader's worker takes them, a few at a time, each piece fetched once the one
    // before is delivered.
    static void TakeAll(ReplayGate& gate) {
        while (gate.DeliverHeld(10) > 0) {
        }
    }

    mvr::test::TempDir dir_{"mvr-catch-up-log"};
    mvr4::CKOVModule module_{u"KOV_Service"};
    std::shared_ptr<DataLog> log_;
    MessageLogQueries queries_;
    Handed handed_;
};

struct Case {
    const char* name;
    std::uint32_t broadcasts; // connection 0's broadcasts 1 to this
    // Of them, those the log lost and stored again after all the others, in this order.
    std::vector<std::uint32_t> late;
    std::uint32_t after; // the trader's last id
    std::size_t piece;

    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"Smallest", 20, {5}, 0, 4},
    {"ADayOfTwentyThousand", 20000, {9500}, 9000, 4000},
    {"SeveralAtPieceEdges", 2000, {100, 101, 4, 1999, 777}, 0, 100},
    {"OneAtTheMarkAndOneAfter", 50, {10, 30}, 10, 8},
};

class CatchUpOverTheLog : public LogCatchUp, public ::testing::WithParamInterface<Case> {
protected:
    // The day as the gateway stored it: among the broadcasts, the member's orders (numbered
    // by the gateway) and another connection's broadcasts, which the query leaves out.
    void StoreDay(const Case& c) {
        for (std::uint32_t id = 1; id <= c.broadcasts; ++id) {
            if (id % 3 == 0)
                log_->Put(Message(kBroker, 0, "MB order", id / 3, id, id));
            if (id % 5 == 0)
                log_->Put(Message('?', 1, "CA other connection", id, id, id));
            if (std::find(c.late.begin(), c.late.end(), id) == c.late.end())
                Store(id);
        }
        for (const std::uint32_t id : c.late)
            Store(id);
    }
};

TEST_P(CatchUpOverTheLog, EachIdAfterTheMarkComesOnceInIdOrder) {
    const Case& c = GetParam();
    StoreDay(c);
    bool all_replayed = true;
    ReplayGate gate(
        [&, hand = handed_.Hook()](LostMessage m, bool replayed) {
            all_replayed = all_replayed && replayed;
            return hand(std::move(m), replayed);
        },
        {.fetch = FetchHook()}, CatchUpLimits{c.piece});
    ASSERT_NO_FATAL_FAILURE(Begin(gate, c.after));
    TakeAll(gate);
    EXPECT_EQ(handed_.Ids(), Range(c.after + 1, c.broadcasts));
    EXPECT_TRUE(all_replayed);
    EXPECT_TRUE(handed_.TextsMatch());
    EXPECT_TRUE(gate.CaughtUp());
    EXPECT_FALSE(gate.Stalled());
}

INSTANTIATE_TEST_SUITE_P(LateFrames, CatchUpOverTheLog, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames the log had lost, asked for again and stored under their own numbers once the
// trader had passed them: the gateway calls each back as it stores it.
struct LateCase {
    const char* name;
    std::uint32_t broadcasts;
    std::size_t piece;
    std::vector<std::uint32_t> late;
    enum When { first_piece_fetched, caught_up } when;

    friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

const LateCase kLateCases[] = {
    {"DuringTheCatchUp", 8000, 4000, {3, 2001, 3999, 4001}, LateCase::first_piece_fetched},
    {"AtPieceEdges", 100, 10, {1, 10, 11, 55, 99}, LateCase::first_piece_fetched},
    {"AfterTheCatchUp", 100, 10, {5, 50, 99}, LateCase::caught_up},
};

class LateFramesOverTheLog : public LogCatchUp, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateFramesOverTheLog, EachIsDeliveredOnce) {
    const LateCase& c = GetParam();
    for (const std::uint32_t id : Range(1, c.broadcasts))
        if (std::find(c.late.begin(), c.late.end(), id) == c.late.end())
            Store(id);
    ReplayGate gate(handed_.Hook(), {.fetch = FetchHook()}, CatchUpLimits{c.piece});
    ASSERT_NO_FATAL_FAILURE(Begin(gate, 0));
    if (c.when == LateCase::caught_up) {
        TakeAll(gate);
        ASSERT_TRUE(gate.CaughtUp());
    }
    for (const std::uint32_t id : c.late)
        StoreAndCall(gate, id);
    TakeAll(gate);
    EXPECT_EQ(handed_.Sorted(), Range(1, c.broadcasts));
    EXPECT_TRUE(handed_.TextsMatch());
    EXPECT_TRUE(gate.CaughtUp());
}

INSTANTIATE_TEST_SUITE_P(Stored, LateFramesOverTheLog, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exchange goes on while the trader catches up: one broadcast is stored and called back
// during each fetch, after the query read the log. The catch-up ends once it has brought the
// backlog; each broadcast reaches the trader once, in order.
TEST_F(LogCatchUp, ABroadcastDuringEachFetchDoesNotKeepTheCatchUpOpen) {
    constexpr std::uint32_t kBacklog = 2000;
    constexpr std::size_t kPiece = 100;
    constexpr int kEnough = kBacklog / kPiece + 10;
    for (const std::uint32_t id : Range(1, kBacklog))
        Store(id);
    std::uint32_t last = kBacklog;
    int fetches = 0;
    std::unique_ptr<ReplayGate> gate;
    gate = std::make_unique<ReplayGate>(
        handed_.Hook(),
        ReplayGate::Hooks{.fetch =
                              [&](std::int16_t connection, std::uint32_t after, std::size_t most,
                                  std::vector<LostMessage>& piece, std::u16string& error) {
                                  const HRESULT hr = Fetch(connection, after, most, piece, error);
                                  ++fetches;
                                  StoreAndCall(*gate, ++last);
                                  return hr;
                              }},
        CatchUpLimits{kPiece});
    ASSERT_NO_FATAL_FAILURE(Begin(*gate, 0));
    while (!gate->CaughtUp() && fetches < kEnough)
        gate->DeliverHeld(10);
    EXPECT_TRUE(gate->CaughtUp()) << fetches << " fetches";
    EXPECT_EQ(handed_.Ids(), Range(1, last));
    EXPECT_TRUE(handed_.TextsMatch());
}

// The same at 1,000 broadcasts a second, each fetch taking as long as a remote call on a
// loaded machine, during which the exchange always sends: the catch-up ends once it has
// brought the backlog, and each broadcast reaches the trader once, in order.
TEST_F(LogCatchUp, AThousandBroadcastsASecondDoNotKeepTheCatchUpOpen) {
    constexpr std::uint32_t kBacklog = 20000;
    constexpr int kEnough = kBacklog / CatchUpLimits{}.piece + 20;
    constexpr auto kFetchTakes = std::chrono::milliseconds(20);
    constexpr auto kEvery = std::chrono::milliseconds(1);
    for (const std::uint32_t id : Range(1, kBacklog))
        Store(id);
    std::atomic<std::uint32_t> last{kBacklog};
    std::atomic<int> fetches{0};
    std::atomic<bool> flowing{true};
    std::unique_ptr<ReplayGate> gate = std::make_unique<ReplayGate>(
        handed_.Hook(),
        ReplayGate::Hooks{.fetch = [&](std::int16_t connection, std::uint32_t after,
                                       std::size_t most, std::vector<LostMessage>& piece,
                                       std::u16string& error) {
            const std::uint32_t read = last;
            const HRESULT hr = Fetch(connection, after, most, piece, error);
            ++fetches;
            std::this_thread::sleep_for(kFetchTakes);
            // However the threads are scheduled, something came meanwhile.
            const auto until = Clock::now() + kCatchUpBound;
            while (flowing && last == read && Clock::now() < until)
                std::this_thread::sleep_for(kEvery);
            return hr;
        }});
    gate->Hold(0);
    std::thread exchange([&] {
        auto next = Clock::now();
        while (flowing) {
            StoreAndCall(*gate, last + 1);
            ++last;
            next += kEvery;
            std::this_thread::sleep_until(next);
        }
    });
    gate->BeginReplay(0, 0);
    std::u16string error;
    EXPECT_EQ(gate->FetchNext(error), S_OK);
    const auto until = Clock::now() + kCatchUpBound;
    while (!gate->CaughtUp() && fetches < kEnough && Clock::now() < until)
        if (gate->DeliverHeld(10) == 0)
            std::this_thread::sleep_for(kEvery);
    const bool caught_up = gate->CaughtUp();
    flowing = false;
    exchange.join();
    TakeAll(*gate);
    EXPECT_TRUE(caught_up) << fetches << " fetches";
    EXPECT_EQ(handed_.Ids(), Range(1, last));
}

// Another writer of the log has claimed the room of its record and is still writing it when
// the exchange's next broadcast is stored after it and called back: the pieces stop at the
// claim, and the broadcast still reaches the trader.
TEST_F(LogCatchUp, ABroadcastStoredAfterARecordBeingWrittenIsDelivered) {
    constexpr std::uint32_t kBacklog = 30;
    for (const std::uint32_t id : Range(1, kBacklog))
        Store(id);
    ReplayGate gate(handed_.Hook(), {.fetch = FetchHook()}, CatchUpLimits{10});
    ASSERT_NO_FATAL_FAILURE(Begin(gate, 0));
    // The store's own file: the member's order being written by a thread of the gateway.
    const auto file = quillion::MappedLogFile::OpenForWriting(Path(), kLogSize, {}, {});
    const Message order(kBroker, 0, "MB order", 99, 0, 0);
    const auto length = static_cast<std::uint32_t>(order.PayloadLength());
    const std::uint32_t offset = file->Claim(length + 6);
    ASSERT_NE(offset, DataLog::npos);
    file->BeginRecord(offset, length);
    StoreAndCall(gate, kBacklog + 1);
    TakeAll(gate);
    order.WritePayload(file->PayloadArea(offset, length));
    file->Publish(offset, length);
    EXPECT_EQ(handed_.Ids(), Range(1, kBacklog + 1));
    EXPECT_TRUE(gate.CaughtUp());
}

} // namespace
} // namespace mvr::trader::catch_up_log_test
