// The trader's catch-up in pieces over the gateway's own query of a real data log, in which
// frames the log had lost were asked for again and stored after higher ids, as the gateway's
// exchange session stores them: each id after the trader's mark reaches the trader once, in
// id order, those stored late included.
#include "components/trader-gateway/replay_gate.h"
#include "gateway/module/kov_module.h"
#include "gateway/service/clients/log_queries.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mvr::trader::catch_up_log_test {
namespace {

using mvr4::server::DataLog;
using mvr4::server::MessageLogQueries;
using mvr4::server::version_2_0::Message;

constexpr std::uint8_t kBroker = 'A';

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

class CatchUpOverTheLog : public ::testing::TestWithParam<Case> {
protected:
    CatchUpOverTheLog()
        : log_(std::make_shared<DataLog>(
              mvr4::server::DataLogFileName(dir_.Path().string() + "/", "20261213"), 16 << 20)),
          queries_(module_, dir_.Path().string() + "/", log_) {}

    // The day as the gateway stored it: among the broadcasts, the member's orders (numbered
    // by the gateway) and another connection's broadcasts, which the query leaves out.
    void StoreDay(const Case& c) {
        for (std::uint32_t id = 1; id <= c.broadcasts; ++id) {
            if (id % 3 == 0)
                log_->Put(Message(kBroker, 0, "MB order", id / 3, id, id));
            if (id % 5 == 0)
                log_->Put(Message('?', 1, "CA other connection", id, id, id));
            if (std::find(c.late.begin(), c.late.end(), id) == c.late.end())
                log_->Put(Message('?', 0, Text(id), id, id, id));
        }
        for (const std::uint32_t id : c.late)
            log_->Put(Message('?', 0, Text(id), id, id, id));
    }
    static std::string Text(std::uint32_t id) { return "CA broadcast " + std::to_string(id); }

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

    mvr::test::TempDir dir_{"mvr-catch-up-log"};
    mvr4::CKOVModule module_{u"KOV_Service"};
    std::shared_ptr<DataLog> log_;
    MessageLogQueries queries_;
};

TEST_P(CatchUpOverTheLog, EachIdAfterTheMarkComesOnceInIdOrder) {
    const Case& c = GetParam();
    StoreDay(c);
    std::vector<std::uint32_t> delivered;
    bool all_replayed = true;
    bool texts_match = true;
    ReplayGate gate(
        [&](LostMessage m, bool replayed) {
            all_replayed = all_replayed && replayed;
            texts_match = texts_match && m.text == text::Widen(Text(m.id));
            delivered.push_back(m.id);
            return S_OK;
        },
        {.fetch =
             [this](std::int16_t connection, std::uint32_t after, std::size_t most,
                    std::vector<LostMessage>& piece, std::u16string& error) {
                 return Fetch(connection, after, most, piece, error);
             }},
        CatchUpLimits{c.piece});
    gate.Hold(0);
    gate.BeginReplay(0, c.after);
    std::u16string error;
    ASSERT_EQ(gate.FetchNext(error), S_OK) << text::Narrow(error);
    // As the trader's worker takes them, a few at a time, each piece fetched once the one
    // before is delivered.
    while (gate.DeliverHeld(10) > 0) {
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t id = c.after + 1; id <= c.broadcasts; ++id)
        expected.push_back(id);
    EXPECT_EQ(delivered, expected);
    EXPECT_TRUE(all_replayed);
    EXPECT_TRUE(texts_match);
    EXPECT_TRUE(gate.CaughtUp());
    EXPECT_FALSE(gate.Stalled());
}

INSTANTIATE_TEST_SUITE_P(LateFrames, CatchUpOverTheLog, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mvr::trader::catch_up_log_test
