// The client's ResendRequests answered from the output cache: resends with PossDupFlag and
// OrigSendingTime, gap fills over session messages and over what is not to be resent.
#include "trader_fixture.h"

#include "components/trader-gateway/fix_text.h"
#include "interfaces/message_kinds.h"

namespace mvr::trader::test {
namespace {

// One message expected in answer: a gap fill "4:<34>-><36>" or a resend "8:<34>:<ClOrdID>".
struct ResendCase {
    const char* name;
    std::string request; // fields after the header
    DWORD last_secondary_order_id;
    std::vector<std::string> answer;
};

void PrintTo(const ResendCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Describe(const Seen& m) {
    if (m.type == SEQUENCE_RESET_MESSAGE_TYPE)
        return "4:" + m.Value(MsgSeqNum) + "->" + m.Value(NewSeqNo);
    return std::to_string(m.type) + ":" + m.Value(MsgSeqNum) + ":" + m.Value(ClOrdID);
}

class Resends : public TraderTest, public ::testing::WithParamInterface<ResendCase> {
protected:
    // Sent to the client: 1 Logon, 2 report, 3 Heartbeat, 4 Heartbeat, 5 report; all of it
    // three minutes ago. The heartbeat interval outlasts the three minutes, so the trader owes
    // no Heartbeat of its own when the clock comes back, which could go out before the answer.
    void Converse() {
        time::Clock::SetOffset(-std::chrono::minutes(3));
        ASSERT_EQ(Start(), S_OK);
        Logon(1, "98=0|108=3600|");
        ASSERT_EQ(FromClient("35=D|", 2,
                             "11=R2|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|54=1|38=5|40=1|60="
                             "20260101-00:00:00|"),
                  S_OK);
        ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 1));
        ASSERT_EQ(FromClient("35=0|", 3), S_OK);
        ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 1));
        ASSERT_EQ(FromClient("35=0|", 4), S_OK);
        ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2));
        ASSERT_EQ(FromClient("35=D|", 5,
                             "11=R5|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|54=1|38=5|40=1|60="
                             "20260101-00:00:00|"),
                  S_OK);
        ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
        time::Clock::Reset();
    }
};

TEST_P(Resends, AreAnsweredFromTheOutputCache) {
    const ResendCase& c = GetParam();
    SetNumber(kTraderSection, u"LastSecondaryOrderID", c.last_secondary_order_id);
    Converse();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t before = hook_->Messages().size();
    ASSERT_EQ(FromClient("35=2|", 6, c.request), S_OK);
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= before + c.answer.size(); }));
    const auto all = hook_->Messages();
    std::vector<std::string> answer;
    for (std::size_t i = before; i < all.size(); ++i)
        answer.push_back(Describe(all[i]));
    EXPECT_EQ(answer, c.answer);
    const auto now = time::NowFileTime();
    for (std::size_t i = before; i < all.size(); ++i) {
        const Seen& m = all[i];
        if (m.type == SEQUENCE_RESET_MESSAGE_TYPE) {
            EXPECT_EQ(m.Value(GapFillFlag), "Y");
            continue;
        }
        // The client takes a resend three minutes old only with a fresh SendingTime.
        EXPECT_EQ(m.Value(PossDupFlag), "Y");
        const auto original = ParseUtcStamp(text::Widen(m.Value(OrigSendingTime)));
        const auto sending = ParseUtcStamp(text::Widen(m.Value(SendingTime)));
        ASSERT_TRUE(original && sending) << Bars(m.Value(OrigSendingTime));
        EXPECT_GT(*sending - *original, 170 * time::kTicksPerSecond);
        EXPECT_LT(now - *sending, 60 * time::kTicksPerSecond);
        EXPECT_EQ(m.Value(SenderCompID), "GATEWAY");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Session, Resends,
    ::testing::Values(
        ResendCase{"All", "7=1|16=0|", 0, {"4:1->2", "18:2:R2", "4:3->5", "18:5:R5"}},
        ResendCase{"NoEndSeqNo", "7=1|", 0, {"4:1->2", "18:2:R2", "4:3->5", "18:5:R5"}},
        ResendCase{"TwoHeartbeats", "7=3|16=4|", 0, {"4:3->5"}},
        ResendCase{"EndBeyondTheLast", "7=5|16=99|", 0, {"18:5:R5"}},
        ResendCase{"NotAboveLastSecondaryOrderId", "7=1|16=0|", 0xFFFFFFFF, {"4:1->6"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sent to the client three minutes ago: 1 Logon, 2 the Reject of an order without its
// quantity, 3 Heartbeat, 4 the BusinessMessageReject of a kind the trader does not take. A
// client that missed them (it was away when they were made) asks for them again: the
// trader's refusals are resent with PossDupFlag and OrigSendingTime, whatever gateway id the
// client says it has, and only the session's own messages are gap-filled.
class RefusalResends : public TraderTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(RefusalResends, AreSentAgainRatherThanGapFilled) {
    SetNumber(kTraderSection, u"LastSecondaryOrderID", GetParam());
    time::Clock::SetOffset(-std::chrono::minutes(3));
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=D|", 2,
                         "11=N2|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|54=1|40=1|60="
                         "20260101-00:00:00|"),
              S_OK);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=0|", 3), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=H|", 4, "11=ORD-1|54=1|55=ALPHA|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::BUSINESS_MESSAGE_REJECT));
    time::Clock::Reset();
    const auto refusals = [&] {
        std::vector<Seen> made;
        for (const auto& m : hook_->Messages())
            if (m.type == REJECT_MESSAGE_TYPE || m.type == kinds::BUSINESS_MESSAGE_REJECT)
                made.push_back(m);
        return made;
    };
    const auto first = refusals();
    ASSERT_EQ(first.size(), 2u);

    const std::size_t before = hook_->Messages().size();
    ASSERT_EQ(FromClient("35=2|", 5, "7=1|16=0|"), S_OK);
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= before + 4; }));
    const auto all = hook_->Messages();
    std::vector<std::string> answer;
    for (std::size_t i = before; i < all.size(); ++i)
        answer.push_back(all[i].type == SEQUENCE_RESET_MESSAGE_TYPE
                             ? Describe(all[i])
                             : std::to_string(all[i].type) + ":" + all[i].Value(MsgSeqNum));
    EXPECT_EQ(answer, (std::vector<std::string>{"4:1->2", "9:2", "4:3->4", "17:4"}));
    const auto again = refusals();
    ASSERT_EQ(again.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Seen& sent = again[2 + i];
        // The same refusal, as it was first sent, marked as sent again.
        EXPECT_EQ(sent.Value(PossDupFlag), "Y");
        EXPECT_EQ(sent.Value(OrigSendingTime), first[i].Value(SendingTime));
        EXPECT_NE(sent.Value(SendingTime), first[i].Value(SendingTime));
        for (const LONG tag : {LONG{RefSeqNum}, LONG{RefTagID}, LONG{Text}, LONG{MsgSeqNum}})
            EXPECT_EQ(sent.Value(tag), first[i].Value(tag)) << tag;
    }
}

INSTANTIATE_TEST_SUITE_P(LastSecondaryOrderId, RefusalResends,
                         ::testing::Values(DWORD{0}, DWORD{0xFFFFFFFF}),
                         [](const auto& info) { return info.param == 0 ? "None" : "Highest"; });

} // namespace
} // namespace mvr::trader::test
