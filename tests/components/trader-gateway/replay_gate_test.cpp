// The order the client sees the gateway's messages in, around a replay of missed ones.
#include "components/trader-gateway/replay_gate.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mvr::trader {
namespace {

// The gateway's log as a catch-up fetches it: the ids stored so far, by connection, in the
// order they were stored; a fetch answers the lowest ids after the one asked from, as the
// gateway does. It records what each fetch asked for, fails the fetches it is told to,
// refuses an answer of more messages than it may hold as the remote layer does, and can have
// messages stored and called back while its next fetch runs.
class ScriptedGateway {
public:
    void Store(std::uint32_t id, std::int16_t connection = 0) {
        const std::lock_guard lock(mutex_);
        stored_.emplace_back(connection, id);
        if (connection == 0)
            highest_ = std::max(highest_, id);
    }
    // Connection 0's next ids, through `last`.
    void StoreUpTo(std::uint32_t last) {
        const std::lock_guard lock(mutex_);
        for (std::uint32_t id = highest_ + 1; id <= last; ++id)
            stored_.emplace_back(0, id);
        highest_ = std::max(highest_, last);
    }
    void FailNext(int fetches) {
        const std::lock_guard lock(mutex_);
        failing_ = fetches;
    }
    void RefuseAbove(std::size_t messages) {
        const std::lock_guard lock(mutex_);
        refuse_above_ = messages;
    }
    // While the next fetch runs, `store` stores messages, before the fetch reads the log
    // (`before_read`) or after, and then `call` calls them back.
    void AtNextFetch(bool before_read, std::function<void()> store, std::function<void()> call) {
        const std::lock_guard lock(mutex_);
        at_next_ = {before_read, std::move(store), std::move(call)};
    }
    HRESULT Fetch(std::int16_t connection, std::uint32_t after, std::size_t most,
                  std::vector<LostMessage>& piece, std::u16string& error) {
        AtFetch at;
        {
            const std::lock_guard lock(mutex_);
            at = std::exchange(at_next_, {});
        }
        if (at.store && at.before_read)
            at.store();
        const HRESULT hr = Read(connection, after, most, piece, error);
        if (at.store && !at.before_read)
            at.store();
        if (at.call)
            at.call();
        return hr;
    }
    // What each fetch asked for: the id after which, and how many at most.
    std::vector<std::pair<std::uint32_t, std::size_t>> Asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }
    std::size_t Largest() const {
        const std::lock_guard lock(mutex_);
        return largest_;
    }
    ReplayGate::Fetch Hook() {
        return [this](std::int16_t connection, std::uint32_t after, std::size_t most,
                      std::vector<LostMessage>& piece, std::u16string& error) {
            return Fetch(connection, after, most, piece, error);
        };
    }

private:
    struct AtFetch {
        bool before_read = false;
        std::function<void()> store, call;
    };

    HRESULT Read(std::int16_t connection, std::uint32_t after, std::size_t most,
                 std::vector<LostMessage>& piece, std::u16string& error) {
        const std::lock_guard lock(mutex_);
        asked_.emplace_back(after, most);
        if (failing_ > 0) {
            --failing_;
            error = u"*S* Can NOT Get Lost Messages";
            return RPC_E_TIMEOUT;
        }
        std::vector<std::uint32_t> ids;
        for (const auto& [stored_connection, id] : stored_)
            if (stored_connection == connection && id > after)
                ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        ids.resize(std::min(ids.size(), most));
        if (refuse_above_ != 0 && ids.size() > refuse_above_) {
            error = u"call refused: its answer is too large";
            return E_OUTOFMEMORY;
        }
        for (const std::uint32_t id : ids)
            piece.push_back({u"replayed", id, 0, 0});
        largest_ = std::max(largest_, piece.size());
        return S_OK;
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<std::int16_t, std::uint32_t>> stored_;
    std::uint32_t highest_ = 0; // of connection 0's
    AtFetch at_next_;
    std::vector<std::pair<std::uint32_t, std::size_t>> asked_;
    int failing_ = 0;
    std::size_t refuse_above_ = 0;
    std::size_t largest_ = 0;
};

// The ids delivered, each marked replayed ("r") or live ("l").
class Delivered {
public:
    ReplayGate::Deliver Hook() {
        return [this](LostMessage m, bool replayed) {
            const std::lock_guard lock(mutex_);
            ids_.push_back(m.id);
            marked_.push_back((replayed ? "r" : "l") + std::to_string(m.id));
            return S_OK;
        };
    }
    std::vector<std::uint32_t> Ids() const {
        const std::lock_guard lock(mutex_);
        return ids_;
    }
    std::vector<std::string> Marked() const {
        const std::lock_guard lock(mutex_);
        return marked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> ids_;
    std::vector<std::string> marked_;
};

struct Step {
    enum Kind {
        store,   // the gateway stores `ids`, and calls none back yet
        call,    // the gateway calls back `ids` (stored before)
        echo,    // the gateway calls back an administrator's echo of a sent text
        hold,    // a registration begins a catch-up
        begin,   // the replay after the trader's mark begins, and its first piece is fetched
        release, // the registration is gone
        during,  // the next fetch finds `ids` stored, and they are called back while it runs
        after,   // `ids` are stored and called back while the next fetch runs, after it read
    } kind;
    std::vector<std::uint32_t> ids = {};
    std::int16_t connection = 0; // of the ids; begin, hold: the caught-up one
};

struct Case {
    const char* name;
    std::uint32_t after; // the trader's last id when the replay begins
    std::vector<Step> steps;
    // "r<id>" replayed, "l<id>" live, "e<id>" echoed; "c<connection>:" in front when the
    // connection is not 0
    std::vector<std::string> delivered;

    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"callbacks during a catch-up come after the last piece, in id order",
     10,
     {{Step::store, {11, 12, 13}}, {Step::after, {15, 14}}, {Step::begin}, {Step::call, {16}}},
     {"r11", "r12", "r13", "l14", "l15", "l16"}},
    {"a message both fetched and called back is delivered once",
     10,
     {{Step::store, {11}},
      {Step::during, {12}},
      {Step::begin},
      {Step::call, {12}},
      {Step::call, {13}}},
     {"r11", "r12", "l13"}},
    // Only the trader knows which ids below its mark it took: a callback of one is passed on.
    {"ids delivered are dropped, and only they",
     10,
     {{Step::store, {9, 11}}, {Step::begin}, {Step::call, {9}}, {Step::call, {11, 9}}},
     {"r11", "l9"}},
    // The gateway stores a frame it had lost, asked for again, under its own number after
    // higher ones, and calls back with it.
    {"an id stored after the pieces passed it comes when it is called back",
     0,
     {{Step::store, {1, 2, 4}},
      {Step::begin},
      {Step::store, {3}},
      {Step::call, {3}},
      {Step::call, {4, 5}}},
     {"r1", "r2", "r4", "l3", "l5"}},
    {"an empty replay ends the catch-up at once",
     10,
     {{Step::hold}, {Step::begin}, {Step::store, {12}}, {Step::call, {12}}},
     {"l12"}},
    // The gateway numbers an administrator's echoes of sent texts with the top bit set.
    {"an echo of a sent text does not hide the replies after it",
     10,
     {{Step::begin}, {Step::echo, {0x8000000BU}}, {Step::store, {11, 12}}, {Step::call, {11, 12}}},
     {"e2147483659", "l11", "l12"}},
    {"an echo during a catch-up is passed on as it comes and hides nothing",
     10,
     {{Step::store, {11}},
      {Step::hold},
      {Step::echo, {0x8000000BU}},
      {Step::begin},
      {Step::store, {12}},
      {Step::call, {12}}},
     {"e2147483659", "r11", "l12"}},
    // Each connection numbers its texts itself: connection 0's broadcasts run far ahead of
    // connection 1's replies, which must still come through.
    {"a busy connection does not hide the replies of another",
     0,
     {{Step::call, {20, 21}, 0},
      {Step::call, {3}, 1},
      {Step::call, {22}, 0},
      {Step::call, {4, 4}, 1}},
     {"l20", "l21", "c1:l3", "l22", "c1:l4"}},
    // Only the caught-up connection's callbacks are let go.
    {"a catch-up of one connection leaves the other's marks and callbacks alone",
     5,
     {{Step::call, {30}, 0},
      {Step::hold, {}, 1},
      {Step::call, {31}, 0},
      {Step::store, {6, 7}, 1},
      {Step::call, {7}, 1},
      {Step::begin, {}, 1},
      {Step::store, {8}, 1},
      {Step::call, {8}, 1},
      {Step::call, {2}, 2}},
     {"l30", "l31", "c1:r6", "c1:r7", "c1:l8", "c2:l2"}},
    // The gateway calls back as soon as it has registered the trader, before the replay is
    // asked for: the replay must still start at the trader's own mark.
    {"callbacks between the registration and the replay come with it",
     10,
     {{Step::store, {11, 12}},
      {Step::hold},
      {Step::store, {40}},
      {Step::call, {40}},
      {Step::begin}},
     {"r11", "r12", "r40"}},
    {"a registration that failed lets the callbacks after it through",
     10,
     {{Step::hold},
      {Step::store, {11}},
      {Step::call, {11}},
      {Step::release},
      {Step::store, {12}},
      {Step::call, {12}}},
     {"l12"}},
    // A message passed on that the trader did not take (its road was stuck) comes again.
    {"the replay starts at the trader's mark, below what was passed on",
     10,
     {{Step::store, {11, 12}}, {Step::call, {11, 12}}, {Step::store, {13}}, {Step::begin}},
     {"l11", "l12", "r11", "r12", "r13"}},
    {"a replayed connection's callbacks come raised by 1000 and share its mark",
     10,
     {{Step::store, {11}, 1},
      {Step::begin, {}, 1001},
      {Step::call, {11}, 1},
      {Step::store, {12}, 1},
      {Step::call, {12}, 1}},
     {"c1:r11", "c1:l12"}},
};

class ReplayGateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayGateTest, DeliversEachIdOnceInOrder) {
    const Case& c = GetParam();
    ScriptedGateway gateway;
    std::vector<std::string> delivered;
    ReplayGate gate(
        [&](LostMessage m, bool replayed) {
            const char* mark = replayed ? "r" : (m.sent == VARIANT_TRUE ? "e" : "l");
            const std::string connection =
                m.connection == 0 ? "" : "c" + std::to_string(m.connection) + ":";
            delivered.push_back(connection + mark + std::to_string(m.id));
            return S_OK;
        },
        {.fetch = gateway.Hook()}, CatchUpLimits{10});
    const auto call = [&](const Step& step) {
        for (const auto id : step.ids)
            EXPECT_EQ(gate.Live({u"text", id, 0, 0, step.connection}), S_OK) << id;
    };
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::store:
            for (const auto id : step.ids)
                gateway.Store(id, step.connection);
            break;
        case Step::call:
            call(step);
            break;
        case Step::echo: {
            LostMessage echoed{u"text", step.ids.front(), 0, 0, step.connection};
            echoed.sent = VARIANT_TRUE;
            gate.Live(std::move(echoed));
            break;
        }
        case Step::hold:
            gate.Hold(step.connection);
            break;
        case Step::begin: {
            gate.BeginReplay(step.connection, c.after);
            std::u16string error;
            EXPECT_EQ(gate.FetchNext(error), S_OK);
            break;
        }
        case Step::release:
            gate.Release();
            break;
        case Step::during:
        case Step::after:
            gateway.AtNextFetch(
                step.kind == Step::during,
                [&, step] {
                    for (const auto id : step.ids)
                        gateway.Store(id, step.connection);
                },
                [&, step] { call(step); });
            break;
        }
        // As the trader's worker does between its other work: whatever the gate has for
        // delivery, taken a few at a time.
        while (gate.DeliverHeld(2) > 0) {
        }
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(gate.CaughtUp());
}

TEST(ReplayGateClose, NothingIsDeliveredOnceClosed) {
    int delivered = 0;
    ReplayGate gate([&](LostMessage, bool) {
        ++delivered;
        return S_OK;
    });
    gate.BeginReplay(0, 0);
    gate.Live({u"held", 5, 0, 0});
    gate.Close();
    gate.Live({u"late", 6, 0, 0});
    gate.EndReplay({{u"replayed", 4, 0, 0}});
    EXPECT_EQ(gate.DeliverHeld(10), 0u);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(gate.CaughtUp());
}

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> ids(last - first + 1);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// As the trader's worker does: what the gate holds, a few at a time, until nothing is left.
void TakeAll(ReplayGate& gate, std::size_t few = 3) {
    while (gate.DeliverHeld(few) > 0) {
    }
}

// A gate over a scripted gateway, as the remote link makes it, fetching `piece` at a time.
class ReplayGatePieces : public ::testing::Test {
protected:
    ReplayGate& Gate(std::size_t piece = 10) {
        if (!gate_)
            gate_ = std::make_unique<ReplayGate>(
                delivered_.Hook(),
                ReplayGate::Hooks{
                    .fetch = gateway_.Hook(),
                    .failure = [this](HRESULT hr, std::u16string_view,
                                      std::u16string_view) { reported_.push_back(hr); }},
                CatchUpLimits{piece});
        return *gate_;
    }
    // A registration, whose replay after `after` begins with its first piece.
    HRESULT Begin(std::uint32_t after) {
        Gate().Hold();
        Gate().BeginReplay(0, after);
        return Gate().FetchNext(error_);
    }

    ScriptedGateway gateway_;
    Delivered delivered_;
    std::vector<HRESULT> reported_;
    std::u16string error_;
    std::unique_ptr<ReplayGate> gate_;
};

// What the trader missed is far more than one answer may hold: it comes a piece at a time,
// each asked for after the last id the replay took, until a piece comes back short; what the
// gateway calls back meanwhile comes in id order, once.
TEST_F(ReplayGatePieces, AReplayLargerThanAPieceComesInPiecesFromTheLastIdTaken) {
    gateway_.StoreUpTo(25);
    ASSERT_EQ(Begin(0), S_OK);
    for (const std::uint32_t id : {26u, 27u}) {
        gateway_.Store(id);
        ASSERT_EQ(Gate().Live({u"live", id, 0, 0}), S_OK);
    }
    EXPECT_FALSE(Gate().CaughtUp());
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(1, 27));
    using Asked = std::vector<std::pair<std::uint32_t, std::size_t>>;
    EXPECT_EQ(gateway_.Asked(), (Asked{{0, 10}, {10, 10}, {20, 10}}));
    EXPECT_TRUE(Gate().CaughtUp());
    // Caught up, callbacks are delivered as they come.
    ASSERT_EQ(Gate().Live({u"live", 28, 0, 0}), S_OK);
    EXPECT_EQ(delivered_.Marked().back(), "l28");
}

// A piece that cannot be fetched leaves the catch-up open: nothing past what was fetched is
// delivered, however much the gateway calls back meanwhile, until it is fetched again; then
// every id comes, once, in order.
TEST_F(ReplayGatePieces, AFailedFetchLeavesTheCatchUpOpenUntilItIsFetchedAgain) {
    gateway_.StoreUpTo(15);
    ASSERT_EQ(Begin(0), S_OK);
    gateway_.FailNext(1);
    gateway_.Store(16);
    ASSERT_EQ(Gate().Live({u"live", 16, 0, 0}), S_OK);
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(1, 10));
    EXPECT_EQ(reported_, std::vector<HRESULT>{RPC_E_TIMEOUT});
    EXPECT_TRUE(Gate().Stalled());
    EXPECT_FALSE(Gate().CaughtUp());
    // Not fetched again on its own: that is the link check's.
    EXPECT_EQ(Gate().DeliverHeld(10), 0u);
    EXPECT_EQ(gateway_.Asked().size(), 2u);

    ASSERT_EQ(Gate().FetchAgain(error_), S_OK);
    EXPECT_FALSE(Gate().Stalled());
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(1, 16));
    EXPECT_TRUE(Gate().CaughtUp());
}

// The first piece cannot be fetched: nothing the gateway calls back is delivered, so the
// trader's last id stays where the next fetch must start.
TEST_F(ReplayGatePieces, AFailedFirstFetchDeliversNothing) {
    gateway_.StoreUpTo(6);
    gateway_.FailNext(1);
    Gate().Hold();
    ASSERT_EQ(Gate().Live({u"live", 6, 0, 0}), S_OK);
    EXPECT_EQ(Begin(2), RPC_E_TIMEOUT);
    EXPECT_EQ(error_, u"*S* Can NOT Get Lost Messages");
    TakeAll(Gate());
    EXPECT_TRUE(delivered_.Ids().empty());
    ASSERT_EQ(Gate().FetchAgain(error_), S_OK);
    EXPECT_EQ(gateway_.Asked().back().first, 2u);
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(3, 6));
}

// An answer the remote layer refuses as too large is asked for again at once for half as
// many, and the rest of the replay keeps to what fitted.
TEST_F(ReplayGatePieces, AnAnswerTooLargeIsAskedForAgainInSmallerPieces) {
    Gate(16);
    gateway_.StoreUpTo(20);
    gateway_.RefuseAbove(5);
    ASSERT_EQ(Begin(0), S_OK);
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(1, 20));
    const auto asked = gateway_.Asked();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0].second, 16u);
    EXPECT_EQ(asked[1].second, 8u);
    EXPECT_EQ(asked[2].second, 4u);
    EXPECT_EQ(asked.back().second, 4u);
    EXPECT_TRUE(Gate().CaughtUp());
}

// The registration goes (its link was lost) before its replay was all fetched: what the
// gateway called back past what was fetched is not delivered, for the next registration's
// replay brings it; what was fetched is still delivered.
TEST_F(ReplayGatePieces, ARegistrationReleasedMidReplayDeliversNothingPastWhatWasFetched) {
    gateway_.StoreUpTo(30);
    ASSERT_EQ(Begin(0), S_OK);
    ASSERT_EQ(Gate().Live({u"live", 31, 0, 0}), S_OK);
    Gate().Release();
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(1, 10));
    EXPECT_EQ(gateway_.Asked().size(), 1u);
    // The next registration starts from the trader's mark.
    gateway_.Store(31);
    ASSERT_EQ(Begin(10), S_OK);
    TakeAll(Gate());
    EXPECT_EQ(delivered_.Ids(), Range(1, 31));
}

// The gateway calls back faster than the trader delivers while it catches up: each callback
// is answered at once and kept, those past what the gate keeps let go for a later piece to
// bring, and the catch-up goes on until it has brought every one of them: each id arrives
// once, in order, whatever the timing, and no answer is larger than a piece.
class ReplayGateBound : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReplayGateBound, CallbacksDuringACatchUpComeOnceInOrder) {
    constexpr std::size_t kPiece = 50;
    constexpr std::uint32_t kMissed = 300;
    constexpr std::uint32_t kLive = 3000;
    ScriptedGateway gateway;
    Delivered delivered;
    ReplayGate gate(delivered.Hook(), {.fetch = gateway.Hook()}, CatchUpLimits{kPiece, GetParam()});
    gateway.StoreUpTo(kMissed);
    gate.Hold();
    std::atomic<bool> refused{false};
    std::thread calling([&] {
        for (std::uint32_t id = kMissed + 1; id <= kMissed + kLive; ++id) {
            // Stored before it is called back, as the gateway does.
            gateway.Store(id);
            if (gate.Live({u"live", id, 0, 0}) != S_OK)
                refused = true;
        }
    });
    gate.BeginReplay(0, 0);
    std::u16string error;
    ASSERT_EQ(gate.FetchNext(error), S_OK);
    // The trader's worker, one message at a time.
    const bool all = mvr::test::WaitFor([&] {
        while (gate.DeliverHeld(1) > 0) {
        }
        return delivered.Ids().size() == kMissed + kLive;
    });
    calling.join();
    TakeAll(gate);
    EXPECT_TRUE(all);
    EXPECT_FALSE(refused);
    EXPECT_EQ(delivered.Ids(), Range(1, kMissed + kLive));
    EXPECT_LE(gateway.Largest(), kPiece);
    EXPECT_TRUE(gate.CaughtUp());
}

// The worker is still handing on the catch-up's last piece when the gateway thread's next fetch
// comes back empty: a callback that comes then waits for the piece, and the catch-up is over
// only once it has been delivered after it.
TEST(ReplayGateOrder, ACallbackAfterTheLastFetchWaitsForThePieceHandedOn) {
    ScriptedGateway gateway;
    Delivered delivered;
    std::mutex mutex;
    std::condition_variable changed;
    bool handing_last = false;
    bool let_go = false;
    const auto deliver = delivered.Hook();
    ReplayGate gate(
        [&](LostMessage m, bool replayed) {
            if (m.id == 10) {
                std::unique_lock lock(mutex);
                handing_last = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
            }
            return deliver(std::move(m), replayed);
        },
        {.fetch = gateway.Hook()}, CatchUpLimits{10});
    gateway.StoreUpTo(10);
    gate.Hold();
    gate.BeginReplay(0, 0);
    std::u16string error;
    ASSERT_EQ(gate.FetchNext(error), S_OK);
    std::thread worker([&] { gate.DeliverHeld(10, false); });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return handing_last; }));
    }
    EXPECT_EQ(gate.FetchWanted(error), S_OK);
    gateway.Store(11);
    EXPECT_EQ(gate.Live({u"live", 11, 0, 0}), S_OK);
    EXPECT_FALSE(gate.CaughtUp());
    {
        const std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    worker.join();
    TakeAll(gate);
    EXPECT_EQ(delivered.Ids(), Range(1, 11));
    EXPECT_TRUE(gate.CaughtUp());
}

// Callbacks kept: all of them, or a few and the rest let go.
INSTANTIATE_TEST_SUITE_P(Kept, ReplayGateBound, ::testing::Values(CatchUpLimits{}.kept, 5),
                         [](const auto& info) { return "Kept" + std::to_string(info.param); });

// A link that gives its replay itself (no fetch) cannot bring a message let go again: a
// callback during its catch-up is refused at once, which makes the gateway keep the message
// for a replay.
TEST(ReplayGateNoFetch, ACallbackDuringACatchUpIsRefused) {
    std::vector<std::uint32_t> delivered;
    ReplayGate gate(
        [&](LostMessage m, bool) {
            delivered.push_back(m.id);
            return S_OK;
        },
        ReplayGate::Hooks{}, CatchUpLimits{10});
    gate.BeginReplay(0, 0);
    EXPECT_EQ(gate.Live({u"live", 1, 0, 0}), RPC_E_TIMEOUT);
    EXPECT_EQ(gate.Live({u"live", 2, 0, 0}), RPC_E_TIMEOUT);
    gate.EndReplay({});
    EXPECT_EQ(gate.Live({u"live", 3, 0, 0}), S_OK);
    EXPECT_EQ(delivered, (std::vector<std::uint32_t>{3}));
}

// An order waits for the replay only: callbacks that come meanwhile, which a steady flow may
// keep coming, do not keep the trader from being caught up.
TEST(ReplayGateCatchUp, EndsWithTheReplaysLastMessage) {
    ReplayGate gate([](LostMessage, bool) { return S_OK; });
    gate.Hold();
    EXPECT_FALSE(gate.CaughtUp());
    gate.BeginReplay(0, 2);
    gate.Live({u"live", 5, 0, 0});
    gate.Live({u"live", 9, 0, 0});
    EXPECT_EQ(gate.DeliverHeld(10), 0u) << "delivered before the replay came";
    gate.EndReplay({{u"r", 3, 0, 0}, {u"r", 4, 0, 0}, {u"r", 6, 0, 0}});
    const struct {
        std::size_t take;
        bool caught_up;
    } steps[] = {{2, false}, {1, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(gate.DeliverHeld(step.take), step.take);
        EXPECT_EQ(gate.CaughtUp(), step.caught_up);
    }
    EXPECT_FALSE(gate.HasHeld());
    EXPECT_TRUE(gate.AwaitCaughtUp(ReplayGate::Clock::now()));
}

// An order that comes during a catch-up waits for it at most until its deadline.
TEST(ReplayGateCatchUp, AWaitForItEndsAtItsDeadline) {
    ReplayGate gate([](LostMessage, bool) { return S_OK; });
    gate.BeginReplay(0, 0);
    gate.EndReplay({{u"r", 1, 0, 0}});
    EXPECT_FALSE(gate.AwaitCaughtUp(ReplayGate::Clock::now() + std::chrono::milliseconds(20)));
    std::thread worker([&] { gate.DeliverHeld(1); });
    EXPECT_TRUE(gate.AwaitCaughtUp(ReplayGate::Clock::now() + std::chrono::seconds(60)));
    worker.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayGateTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace mvr::trader
