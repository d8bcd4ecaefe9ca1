// The order the client sees the gateway's messages in, around a replay of missed ones.
#include "components/trader-gateway/replay_gate.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace mvr::trader {
namespace {

struct Step {
    enum Kind { live, echo, begin, end } kind;
    std::vector<std::uint32_t> ids; // live, echo: one id; end: the replayed ids
};

struct Case {
    const char* name;
    std::uint32_t after; // the trader's last id when the replay begins
    std::vector<Step> steps;
    std::vector<std::string> delivered; // "r<id>" replayed, "l<id>" live, "e<id>" echoed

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
};

class ReplayGateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayGateTest, DeliversEachIdOnceInOrder) {
    const Case& c = GetParam();
    std::vector<std::string> delivered;
    ReplayGate gate([&](LostMessage m, bool replayed) {
        const char* mark = replayed ? "r" : (m.sent == VARIANT_TRUE ? "e" : "l");
        delivered.push_back(mark + std::to_string(m.id));
        return S_OK;
    });
    auto messages = [](const std::vector<std::uint32_t>& ids) {
        std::vector<LostMessage> out;
        for (const auto id : ids)
            out.push_back({u"text", id, 0, 0});
        return out;
    };
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::live:
            gate.Live(messages(step.ids).front());
            break;
        case Step::echo: {
            LostMessage echoed = messages(step.ids).front();
            echoed.sent = VARIANT_TRUE;
            gate.Live(std::move(echoed));
            break;
        }
        case Step::begin:
            gate.BeginReplay(c.after);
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
    gate.BeginReplay(0);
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
