// Client messages the exchange could not take as sent: a tag twice outside a repeating
// group, or a value the exchange's layouts do not carry. Each is answered with a session
// Reject naming the tag and is not forwarded; every value the layouts map goes on.
#include "trader_fixture.h"

#include "interfaces/message_kinds.h"

namespace mvr::trader::test {
namespace {

struct OrderCase {
    const char* id;
    const char* fields; // besides the ClOrdID, the parties and the instrument
    long refused_tag;   // 0: forwarded
    int reason;
};

constexpr OrderCase kOrders[] = {
    {"DUP", "54=1|38=100|40=2|40=1|44=10|", 40, 13},
    {"DUPSIDE", "54=1|54=2|38=100|40=7|44=10|", 54, 13},
    {"SIDE", "54=Z|38=100|40=7|44=10|", 54, 5},
    {"ORDTYPE", "54=1|38=100|40=2|44=10|", 40, 5},
    {"TIF", "54=1|38=100|40=7|44=10|59=9|", 59, 5},
    {"PLUSQTY", "54=1|38=+200.00|40=7|44=10|", 38, 6},
    {"MINUSQTY", "54=1|38=-5|40=7|44=10|", 38, 6},
    {"WORDQTY", "54=1|38=many|40=7|44=10|", 38, 6},
    {"PLUSPX", "54=1|38=100|40=7|44=+10|", 44, 6},
    {"EXPPX", "54=1|38=100|40=7|44=1e3|", 44, 6},
    {"STOPPX", "54=1|38=100|40=3|99=9..5|", 99, 6},
    // what the layouts map goes on
    {"BUY", "54=1|38=100|40=7|44=10|59=0|", 0, 0},
    {"SELLSHORT", "54=5|38=200.00|40=1|59=3|", 0, 0},
    {"COVER", "54=R|38=7|40=4|44=-1.5|99=2|59=6|", 0, 0},
    {"ONCLOSE", "54=2|38=1|40=A|59=4|", 0, 0},
    {"TWOPARTIES", "54=2|38=5|40=7|44=.5|453=2|448=P2|447=D|452=36|448=P3|447=D|452=1|", 0, 0},
};

class ClientValues : public TraderTest {
protected:
    static std::string Order(const OrderCase& c) {
        const std::string fields = c.fields;
        const std::string parties = fields.find("453=") == std::string::npos ? "453=1|448=P1|" : "";
        return std::string("11=") + c.id + "|" + parties +
               "1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|60=20260101-00:00:00|" + fields;
    }
};

TEST_F(ClientValues, ARefusedOrderGetsARejectNamingItsTagAndIsNotForwarded) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    std::uint32_t seq = 2;
    std::size_t refused = 0, forwarded = 0;
    for (const auto& c : kOrders) {
        ASSERT_EQ(FromClient("35=D|", seq++, Order(c)), S_OK) << c.id;
        (c.refused_tag != 0 ? refused : forwarded) += 1;
    }
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE, refused));
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, forwarded));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    const auto reports = hook_->OfType(kinds::EXECUTION_REPORT);
    ASSERT_EQ(rejects.size(), refused);
    ASSERT_EQ(reports.size(), forwarded);
    std::size_t r = 0, e = 0;
    seq = 2;
    for (const auto& c : kOrders) {
        const std::uint32_t at = seq++;
        if (c.refused_tag == 0) {
            EXPECT_EQ(reports[e++].Value(ClOrdID), c.id);
            continue;
        }
        const Seen& reject = rejects[r++];
        EXPECT_EQ(reject.Value(RefSeqNum), std::to_string(at)) << c.id;
        EXPECT_EQ(reject.Value(RefTagID), std::to_string(c.refused_tag)) << c.id;
        EXPECT_EQ(reject.Value(SessionRejectReason), std::to_string(c.reason)) << c.id;
        if (c.reason == 13) {
            EXPECT_EQ(reject.Value(Text), "Tag appears more than once") << c.id;
        }
    }
    // Refused, each still counts in the client's sequence: nothing is asked for again.
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
    EXPECT_EQ(State(), 3);
}

TEST_F(ClientValues, ALogonWithATagTwiceIsRefusedWithALogout) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_EQ(FromClient("35=A|", 1, "98=0|108=30|108=10|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE)[0].Value(Text), "Tag appears more than once");
    EXPECT_TRUE(hook_->OfType(LOGON_MESSAGE_TYPE).empty());
    EXPECT_EQ(State(), 1);
    // Not taken: the same number logs on.
    Logon(1);
}

} // namespace
} // namespace mvr::trader::test
