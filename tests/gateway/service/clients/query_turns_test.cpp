// The message-log queries' turns: a query waits behind others while they move and is refused
// as busy only once nothing has moved for the bound; the end of the run ends the query
// walking and answers those waiting at once, each with its reason.
#include "tests/gateway/service/clients/book_fixture.h"

#include "gateway/service/clients/log_queries.h"
#include "gateway/service/clients/query_turns.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mvr4::server::test {
namespace {

using namespace std::chrono_literals;
using version_2_0::Message;

TEST(QueryTurnsTest, AWaitIsCutOnlyOnceTheQueriesAheadHaveNotMovedForTheBound) {
    constexpr auto kBound = 500ms;
    const struct {
        const char* what;
        bool moving; // the query holding the turn reads records all along
        HRESULT waiter;
    } cases[] = {
        {"behind a query that reads for several bounds", true, S_OK},
        {"behind a query that reads nothing", false, QueryTurns::kBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QueryTurns turns(kBound);
        std::optional<QueryTurns::Turn> held;
        held.emplace(turns.Take());
        EXPECT_EQ(held->Why(), S_OK);
        std::atomic<HRESULT> waited{E_PENDING};
        std::thread waiter([&] { waited = turns.Take().Why(); });
        if (c.moving) {
            for (const auto until = std::chrono::steady_clock::now() + 4 * kBound;
                 std::chrono::steady_clock::now() < until;) {
                EXPECT_TRUE(held->Step());
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(waited.load(), E_PENDING) << "refused while the query ahead read on";
            held.reset(); // the turn passes on
        }
        waiter.join();
        held.reset();
        EXPECT_EQ(waited.load(), c.waiter);
    }
}

// The end of the run answers a query waiting for its turn at once, stops the one holding it
// at its next record, and returns only once that one has left; every later query is refused.
TEST(QueryTurnsTest, TheEndAnswersTheWaitingAtOnceAndWaitsForTheWalkingToStop) {
    QueryTurns turns(60s);
    std::optional<QueryTurns::Turn> held;
    held.emplace(turns.Take());
    std::atomic<HRESULT> waited{E_PENDING};
    std::thread waiter([&] { waited = turns.Take().Why(); });
    std::atomic<bool> left{false};
    std::atomic<bool> end_saw_it_leave{false};
    std::thread ender([&] {
        turns.End(60s);
        end_saw_it_leave = left.load();
    });
    waiter.join(); // answered though the turn is still held
    EXPECT_EQ(waited.load(), QueryTurns::kEnded);
    EXPECT_FALSE(held->Step());
    left = true;
    held.reset();
    ender.join();
    EXPECT_TRUE(end_saw_it_leave.load());
    EXPECT_EQ(turns.Take().Why(), QueryTurns::kEnded);
}

// Queries of a day of many records, whose turns the test shares.
class QueryEndTest : public BookFixture {
protected:
    static constexpr std::uint32_t kRecords = 200000;

    QueryEndTest() {
        const std::string directory = dir_.Path().string() + "/";
        today_ = std::make_shared<DataLog>(DataLogFileName(directory, "20261213"), 64 << 20);
        for (std::uint32_t i = 0; i < kRecords; ++i) {
            today_->Put(Message('A', 0, "TB a reply of the day", i + 1, i, i + 1));
        }
    }
    void Use(std::chrono::milliseconds bound) {
        turns_ = std::make_shared<QueryTurns>(bound);
        queries_ = std::make_unique<MessageLogQueries>(module_, dir_.Path().string() + "/", today_,
                                                       turns_);
    }
    // The queries of today that walk the log: what each is, and how it is reported.
    enum class Kind { admin, broker_all, broker_piece };
    static constexpr std::u16string_view Name(Kind kind) {
        return kind == Kind::admin ? u"LogGetMessages(user)" : u"LogGetMessages(cid)";
    }
    // A query of today of `kind`: its result, and whether it gave any array.
    std::pair<HRESULT, bool> Query(Kind kind) {
        SAFEARRAY* out[6] = {};
        HRESULT hr = E_FAIL;
        if (kind == Kind::admin) {
            hr = queries_->LogGetMessages(nullptr, 0, &out[0], &out[1], &out[2], &out[3], &out[4],
                                          &out[5]);
        } else {
            // Of a broker to which none of the day's replies went: its walk reads every record
            // and keeps none, so only the walk can see the run end.
            const LONG count = kind == Kind::broker_all ? 0 : 4000;
            hr = queries_->LogGetMessages(0, 'B', 0, count, &out[0], &out[1], &out[2], &out[3]);
        }
        bool any = false;
        for (auto* array : out) {
            any = any || array;
            mvr::SafeArray owned(array);
        }
        return {hr, any};
    }
    std::pair<HRESULT, bool> AdminQuery() { return Query(Kind::admin); }

    std::shared_ptr<DataLog> today_;
    std::shared_ptr<QueryTurns> turns_;
    std::unique_ptr<MessageLogQueries> queries_;
};

// A query under way stops at its next record when the run ends, and is answered with why;
// so is one waiting for its turn, at once.
TEST_F(QueryEndTest, TheEndOfTheRunAnswersTheQueriesWithItsReason) {
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"an administrator's day", Kind::admin},
        {"a broker's lost messages, all of them", Kind::broker_all},
        {"a broker's lost messages, a piece", Kind::broker_piece},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearReports();
        Use(60s);
        std::pair<HRESULT, bool> walking{E_PENDING, true};
        std::atomic<bool> walked{false};
        std::thread walker([&] {
            walking = Query(c.kind);
            walked = true;
        });
        while (turns_->Moves() == 0 && !walked) {
            std::this_thread::yield();
        }
        std::pair<HRESULT, bool> waiting{E_PENDING, true};
        std::thread waiter([&] { waiting = Query(c.kind); });
        queries_->End();
        walker.join();
        waiter.join();
        for (const auto& [hr, any] : {walking, waiting}) {
            EXPECT_EQ(hr, QueryTurns::kEnded);
            EXPECT_FALSE(any);
        }
        EXPECT_TRUE(WasReported(u"KOV_ServiceModule::" + std::u16string(Name(c.kind)) +
                                u": The service module is going down; the query was ended."));
        // Every later query too, of every kind.
        ULONG counts[4] = {};
        EXPECT_EQ(
            queries_->CheckMessageDate(nullptr, &counts[0], &counts[1], &counts[2], &counts[3]),
            QueryTurns::kEnded);
        for (const Kind kind : {Kind::admin, Kind::broker_all, Kind::broker_piece}) {
            EXPECT_EQ(Query(kind).first, QueryTurns::kEnded);
        }
    }
}

// A query behind another that has not moved for the whole bound is refused as busy, with why.
TEST_F(QueryEndTest, AQueryBehindOneThatDoesNotMoveIsRefusedAsBusy) {
    Use(200ms);
    const auto held = turns_->Take();
    ASSERT_EQ(held.Why(), S_OK);
    const auto [hr, any] = AdminQuery();
    EXPECT_EQ(hr, QueryTurns::kBusy);
    EXPECT_FALSE(any);
    EXPECT_TRUE(WasReported(u"KOV_ServiceModule::LogGetMessages(user): Another query is still "
                            u"running, and none has moved for 1 s."));
}

} // namespace
} // namespace mvr4::server::test
