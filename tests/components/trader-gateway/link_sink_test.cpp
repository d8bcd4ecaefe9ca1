// The trader's callback object: which gateway callbacks reach the reply road, with which
// send flag, and that the road's answer is the gateway's.
#include "components/trader-gateway/link_sink.h"

#include "platform/text/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvr::trader {
namespace {

// One case per path through the sink: the entry point used, whether UseAdmin is on, and what the
// reply road answers.
struct SinkCase {
    const char* name;
    bool use_admin;
    bool through_report; // IReport::NewCTCIMessage, else IMonitor::NewDataMessage
    VARIANT_BOOL sent;
    HRESULT road;          // what the reply road answers
    // The form is "id connection sent text", built by the test's road below.
    const char* delivered; // "" when nothing reaches the road
    HRESULT answer;
    friend void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }
};

// The first case traces like this: NewCTCIMessage(3, "TBx", 7, ...) reaches the road with id 7 and
// connection 3 and a send flag of 0, giving "7 3 0 TBx". In the third, VARIANT_TRUE is -1, so the
// kept flag prints as -1.
constexpr SinkCase kSinkCases[] = {
    {"a broker's callback reaches the road as received", false, true, VARIANT_FALSE, S_OK,
     "7 3 0 TBx", S_OK},
    {"with UseAdmin the broker's copy is ignored", true, true, VARIANT_FALSE, E_FAIL, "", S_OK},
    {"an admin's callback keeps its send flag", true, false, VARIANT_TRUE, S_OK, "7 3 -1 TBx",
     S_OK},
    {"the road's failure is the gateway's answer", false, false, VARIANT_FALSE, E_FAIL, "7 3 0 TBx",
     E_FAIL},
};

class LinkSinkTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(LinkSinkTest, PassesTheExchangeTextsOn) {
    const SinkCase& c = GetParam();
    std::string delivered;
    // The road records what it received and answers with the case's HRESULT; its bool argument is
    // ignored here.
    auto gate = std::make_shared<ReplayGate>([&](LostMessage m, bool) {
        delivered = std::to_string(m.id) + " " + std::to_string(m.connection) + " " +
                    std::to_string(m.sent) + " " + text::ToUtf8(m.text);
        return c.road;
    });
    auto sink = LinkSink::Create(gate, c.use_admin);
    const Bstr text(u"TBx");
    // NewCTCIMessage takes no send flag, so c.sent matters only for NewDataMessage.
    const HRESULT hr = c.through_report ? sink->NewCTCIMessage(3, text.Get(), 7, 1, 2)
                                        : sink->NewDataMessage(3, text.Get(), 7, c.sent, 1, 2);
    // In the UseAdmin broker case the road, which would fail, is never called, so the answer stays
    // S_OK.
    EXPECT_EQ(hr, c.answer);
    EXPECT_EQ(delivered, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkSinkTest, ::testing::ValuesIn(kSinkCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct KovMessageCase {
    const char* name;
    bool terminated;
    std::vector<std::string> traces;
};

// The gateway's own texts are only traced; a terminated trader stops after the text.
TEST(LinkSinkKovMessage, IsTracedAndEndsEarlyOnceTheTraderHasTerminated) {
    const KovMessageCase cases[] = {
        {"running", false, {"NewKOVMessage Start ...", "gateway text", "NewKOVMessage End ..."}},
        {"terminated", true, {"NewKOVMessage Start ...", "gateway text"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> traces;
        // The hooks give the sink a trace writer and a check of whether the trader has terminated.
        auto gate = std::make_shared<ReplayGate>(
            [](LostMessage, bool) { return S_OK; },
            ReplayGate::Hooks{[&](std::u16string_view, std::u16string_view text) {
                                  traces.push_back(text::ToUtf8(text));
                              },
                              [&] { return c.terminated; }});
        auto sink = LinkSink::Create(gate, false);
        EXPECT_EQ(sink->NewKOVMessage(Bstr(u"gateway text").Get()), S_OK) << c.name;
        EXPECT_EQ(traces, c.traces) << c.name;
    }
}

} // namespace
} // namespace mvr::trader
