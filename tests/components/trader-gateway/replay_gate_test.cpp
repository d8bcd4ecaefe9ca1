// The order the client sees the gateway's messages in, around a replay of missed ones.
#include "components/trader-gateway/replay_gate.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace mvr::trader {
namespace {

struct Step {
    enum Kind { live, echo, hold, begin, end } kind;
    std::vector<std::uint32_t> ids; // live, echo: one id; end: the replayed ids
    std::int16_t connection = 0;    // live, echo: the callback's; begin: the replay's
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
    {"callbacks during a replay come after it, in id order",
     10,
     {{Step::begin, {}}, {Step::live, {15}}, {Step::live, {14}}, {Step::end, {11, 12, 13}}},
     {"r11", "r12", "r13", "l14", "l15"}},
    {"a message both replayed and called back is delivered once",
     10,
     {{Step::begin, {}}, {Step::live, {12}}, {Step::live, {13}}, {Step::end, {11, 12}}},
     {"r11", "r12", "l13"}},
    {"ids the trader had before the replay are dropped",
     10,
     {{Step::begin, {}}, {Step::live, {9}}, {Step::end, {10, 11}}},
     {"r11"}},
    {"a failed replay still releases the held callbacks",
     10,
     {{Step::begin, {}}, {Step::live, {12}}, {Step::end, {}}},
     {"l12"}},
    {"a repeated callback after the replay is dropped",
     10,
     {{Step::begin, {}}, {Step::end, {11}}, {Step::live, {11}}, {Step::live, {12}}},
     {"r11", "l12"}},
    // The gateway numbers an administrator's echoes of sent texts with the top bit set.
    {"an echo of a sent text does not hide the replies after it",
     10,
     {{Step::begin, {}},
      {Step::end, {}},
      {Step::echo, {0x8000000BU}},
      {Step::live, {11}},
      {Step::live, {12}}},
     {"e2147483659", "l11", "l12"}},
    {"an echo held during a replay does not hide the replies after it",
     10,
     {{Step::begin, {}},
      {Step::echo, {0x8000000BU}},
      {Step::live, {12}},
      {Step::end, {11}},
      {Step::live, {13}}},
     {"r11", "l12", "e2147483659", "l13"}},
    // Each connection numbers its texts itself: connection 0's broadcasts run far ahead of
    // connection 1's replies, which must still come through.
    {"a busy connection does not hide the replies of another",
     0,
     {{Step::live, {20}, 0},
      {Step::live, {21}, 0},
      {Step::live, {3}, 1},
      {Step::live, {22}, 0},
      {Step::live, {4}, 1},
      {Step::live, {4}, 1}},
     {"l20", "l21", "c1:l3", "l22", "c1:l4"}},
    {"a replay of one connection leaves the other's marks alone",
     5,
     {{Step::live, {30}, 0},
      {Step::begin, {}, 1},
      {Step::live, {31}, 0},
      {Step::live, {7}, 1},
      {Step::end, {5, 6, 7}},
      {Step::live, {8}, 1},
      {Step::live, {2}, 2}},
     {"l30", "c1:r6", "c1:r7", "l31", "c1:l8", "c2:l2"}},
    // The gateway calls back as soon as it has registered the trader, before the replay is
    // asked for: the replay must still start at the trader's own mark.
    {"callbacks between the registration and the replay wait for it",
     10,
     {{Step::hold, {}}, {Step::live, {40}}, {Step::begin, {}}, {Step::end, {11, 12, 40}}},
     {"r11", "r12", "r40"}},
    {"a registration without a replay still lets the held callbacks through",
     10,
     {{Step::hold, {}}, {Step::live, {11}}, {Step::end, {}}, {Step::live, {12}}},
     {"l11", "l12"}},
    // A message passed on that the trader did not take (its road was stuck) comes again.
    {"the replay starts at the trader's mark, below what was passed on",
     10,
     {{Step::live, {11}}, {Step::live, {12}}, {Step::begin, {}}, {Step::end, {11, 12, 13}}},
     {"l11", "l12", "r11", "r12", "r13"}},
    {"a replayed connection's callbacks come raised by 1000 and share its mark",
     10,
     {{Step::begin, {}, 1001}, {Step::end, {11}}, {Step::live, {11}, 1}, {Step::live, {12}, 1}},
     {"c1:r11", "c1:l12"}},
};

class ReplayGateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayGateTest, DeliversEachIdOnceInOrder) {
    const Case& c = GetParam();
    std::vector<std::string> delivered;
    ReplayGate gate([&](LostMessage m, bool replayed) {
        const char* mark = replayed ? "r" : (m.sent == VARIANT_TRUE ? "e" : "l");
        const std::string connection =
            m.connection == 0 ? "" : "c" + std::to_string(m.connection) + ":";
        delivered.push_back(connection + mark + std::to_string(m.id));
        return S_OK;
    });
    auto messages = [](const std::vector<std::uint32_t>& ids, std::int16_t connection = 0) {
        std::vector<LostMessage> out;
        for (const auto id : ids)
            out.push_back({u"text", id, 0, 0, connection});
        return out;
    };
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::live:
            gate.Live(messages(step.ids, step.connection).front());
            break;
        case Step::echo: {
            LostMessage echoed = messages(step.ids, step.connection).front();
            echoed.sent = VARIANT_TRUE;
            gate.Live(std::move(echoed));
            break;
        }
        case Step::hold:
            gate.Hold();
            break;
        case Step::begin:
            gate.BeginReplay(step.connection, c.after);
            break;
        case Step::end:
            gate.EndReplay(messages(step.ids));
            break;
        }
    }
    EXPECT_EQ(delivered, c.delivered);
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
    EXPECT_EQ(delivered, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayGateTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace mvr::trader
