// The order cache fed with client orders parsed by the real FIX codec.
#include "components/trader-gateway/order_cache.h"
#include "components/trader-gateway/records.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/stub_link.h"
#include "tests/components/trader-gateway/trader_fixture.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace mvr::trader::test {
namespace {

constexpr std::string_view kNew = "11=N1|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|40=1|38=100|"
                                  "54=1|60=20260101-00:00:00|";

struct NewOrderCase {
    const char* name;
    std::string fields;
    bool live;
    OrderOutcome outcome;
    std::uint32_t tag;
    std::string text;
    std::string security, venue; // of the entry made
};

const NewOrderCase kNewOrders[] = {
    {"Complete", std::string(kNew), true, OrderOutcome::send, 0, "", "ALPHA", "ABCD"},
    {"SymbolForSecurityID", "11=N1|55=BETA|207=ABCD|38=100|54=1|", true, OrderOutcome::send, 0, "",
     "BETA", "ABCD"},
    {"ExDestinationFirst", "11=N1|48=A|100=XDST|207=ABCD|10015=VNID|38=1|54=1|", true,
     OrderOutcome::send, 0, "", "A", "XDST"},
    {"ZarixVenueLast", "11=N1|48=A|10015=VNID|38=1|54=1|", true, OrderOutcome::send, 0, "", "A",
     "VNID"},
    {"NoSecurity", "11=N1|207=ABCD|38=100|54=1|", true, OrderOutcome::refused, 48,
     "SecurityID missing.", "", ""},
    {"NoSide", "11=N1|48=A|207=ABCD|38=100|", true, OrderOutcome::refused, 54,
     "Side tag is missing.", "", ""},
    {"NoQuantity", "11=N1|48=A|207=ABCD|54=1|", true, OrderOutcome::refused, 38,
     "OrderQty tag is missing.", "", ""},
    {"NoVenue", "11=N1|48=A|38=100|54=1|", true, OrderOutcome::refused, 207,
     "SecurityExchange field is missing", "", ""},
    // Replayed from the log: skipped without an answer.
    {"ReplayNoSecurity", "11=N1|207=ABCD|38=100|54=1|", false, OrderOutcome::duplicate, 0, "", "",
     ""},
};

class OrderCacheTest : public TraderTest {
protected:
    OwnedMessage Message(std::string_view type, std::string_view fields) {
        return OwnedMessage(Parsed(Fix("35=" + std::string(type) +
                                       "|49=CLIENT1|56=GATEWAY|34=2|52=20260101-00:00:00.000|" +
                                       std::string(fields))));
    }
    OrderDecision Enter(std::string_view type, MessageType kind, std::string_view fields,
                        std::u16string_view id, bool poss_dup = false, bool live = true) {
        const auto m = Message(type, fields);
        EXPECT_TRUE(m.Get());
        return cache_.Enter(m.Get(), kind, id, poss_dup, live);
    }
    OrderCache cache_;
};

TEST_F(OrderCacheTest, ANewOrderIsCheckedAndEntered) {
    for (const auto& c : kNewOrders) {
        SCOPED_TRACE(c.name);
        cache_.Clear();
        const auto decision = Enter("D", kinds::ORDER_SINGLE, c.fields, u"N1", false, c.live);
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.refusal.tag, c.tag);
        EXPECT_EQ(text::Narrow(decision.refusal.text), c.text);
        const auto entry = cache_.Find(u"N1");
        ASSERT_EQ(entry.has_value(), c.outcome == OrderOutcome::send)
            << "a refused order leaves no entry";
        if (entry) {
            EXPECT_EQ(text::Narrow(entry->security_id), c.security);
            EXPECT_EQ(text::Narrow(entry->venue), c.venue);
        }
    }
}

TEST_F(OrderCacheTest, ANewOrderLeavesItsWholeQuantity) {
    ASSERT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1").outcome, OrderOutcome::send);
    const auto entry = cache_.Find(u"N1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->order_qty, 100);
    EXPECT_EQ(entry->leaves_qty, 100); // a replace before any report sees nothing filled
}

struct ChainCase {
    const char* name;
    std::string type;
    MessageType kind;
    std::string fields;
    OrderOutcome outcome;
    std::uint32_t tag;
    std::string text;
};

const ChainCase kChain[] = {
    {"Replace", "G", kinds::ORDER_CANCEL_REPLACE_REQUEST,
     "11=N2|41=N1|37=X|48=ALPHA|207=ABCD|38=150|54=1|59=0|", OrderOutcome::send, 0, ""},
    {"Cancel", "F", kinds::ORDER_CANCEL_REQUEST, "11=N2|41=N1|37=X|48=ALPHA|207=ABCD|54=1|",
     OrderOutcome::send, 0, ""},
    {"NoOrig", "F", kinds::ORDER_CANCEL_REQUEST, "11=N2|37=X|48=ALPHA|207=ABCD|54=1|",
     OrderOutcome::refused, 41, "OrigClOrdID field is missing"},
    {"UnknownOrig", "G", kinds::ORDER_CANCEL_REPLACE_REQUEST,
     "11=N2|41=ZZ|37=X|48=ALPHA|207=ABCD|38=10|54=1|", OrderOutcome::refused, 41,
     "Order to be canceled is missing (OrigClOrdID)."},
};

TEST_F(OrderCacheTest, ACancelOrReplaceJoinsTheChainOfItsOrigClOrdID) {
    for (const auto& c : kChain) {
        SCOPED_TRACE(c.name);
        cache_.Clear();
        ASSERT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1").outcome, OrderOutcome::send);
        const auto decision = Enter(c.type, c.kind, c.fields, u"N2");
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.refusal.tag, c.tag);
        EXPECT_EQ(text::Narrow(decision.refusal.text), c.text);
        EXPECT_EQ(cache_.size(), 1u);
        const auto first = cache_.Find(u"N1");
        ASSERT_TRUE(first);
        if (c.outcome == OrderOutcome::send) {
            const auto second = cache_.Find(u"N2");
            ASSERT_TRUE(second);
            EXPECT_EQ(text::Narrow(first->cl_ord_id), "N2"); // both keys find one chain
            EXPECT_EQ(text::Narrow(second->orig_cl_ord_id), "N1");
            EXPECT_EQ(second->type, c.kind);
            EXPECT_EQ(second->leaves_qty, 100);
        } else {
            EXPECT_FALSE(cache_.Find(u"N2"));
        }
    }
}

TEST_F(OrderCacheTest, APossDupIsADuplicateOnlyWhenItsClOrdIDIsKnown) {
    EXPECT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1", true).outcome, OrderOutcome::send);
    EXPECT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1", true).outcome, OrderOutcome::duplicate);
    EXPECT_EQ(cache_.size(), 1u);
}

// An order refused on its way out (the gateway away) and sent again with PossDup, by a
// client that never saw the refusal, hears the refusal again instead of nothing; one that
// went out stays a silent duplicate, and in replay nothing is answered.
TEST_F(OrderCacheTest, APossDupOfAnOrderThatWasNotSentIsRefusedAgain) {
    ASSERT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1").outcome, OrderOutcome::send);
    ASSERT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N2").outcome, OrderOutcome::send);
    cache_.NotSent(u"N1", u"*S* Gateway away.");
    cache_.NotSent(u"N9", u"never entered"); // unknown: nothing to remember
    const OrderDecision again = Enter("D", kinds::ORDER_SINGLE, kNew, u"N1", true);
    EXPECT_EQ(again.outcome, OrderOutcome::refused);
    EXPECT_EQ(again.refusal.text, u"*S* Gateway away.");
    EXPECT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N2", true).outcome, OrderOutcome::duplicate);
    EXPECT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1", true, false).outcome,
              OrderOutcome::duplicate);
    EXPECT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N9", true).outcome, OrderOutcome::send);
    EXPECT_EQ(cache_.size(), 3u);
}

// Without PossDup a ClOrdID already used today is refused, for a new order and for the new
// ClOrdID of a cancel; in replay it is skipped without an answer.
TEST_F(OrderCacheTest, ARepeatedClOrdIDWithoutPossDupIsRefused) {
    ASSERT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1").outcome, OrderOutcome::send);
    const OrderDecision again = Enter("D", kinds::ORDER_SINGLE, kNew, u"N1");
    EXPECT_EQ(again.outcome, OrderOutcome::refused);
    EXPECT_EQ(again.refusal.tag, 11u);
    EXPECT_EQ(again.refusal.text, u"Duplicate ClOrdID.");
    EXPECT_EQ(Enter("F", kinds::ORDER_CANCEL_REQUEST, "11=N1|41=N1|", u"N1").outcome,
              OrderOutcome::refused);
    EXPECT_EQ(Enter("D", kinds::ORDER_SINGLE, kNew, u"N1", false, false).outcome,
              OrderOutcome::duplicate);
    EXPECT_EQ(cache_.size(), 1u);
}

// After a restart the day's orders come back from the log: a replace finds its chain (an
// unknown OrigClOrdID would be rejected), and the replay itself sends nothing to the client.
TEST_F(OrderCacheTest, AfterARestartAReplaceFindsItsChain) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=D|", 2, kNew), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    trader_->Terminate(VARIANT_FALSE);
    trader_.Reset();
    hook_->Clear();

    ASSERT_EQ(Start(), S_OK);
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
    Logon(3);
    ASSERT_EQ(FromClient("35=G|", 4,
                         "11=N2|41=N1|37=X|453=1|448=P1|48=ALPHA|22=8|207=ABCD|38=150|54=1|"
                         "60=20260101-00:00:00|"),
              S_OK);
    // The loopback link answers new orders only; a TestRequest behind the replace shows
    // that it was handled.
    ASSERT_EQ(FromClient("35=1|", 5, "112=AFTER|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

// A gateway that takes every order and answers nothing; it keeps the ClOrdIDs it was sent.
class OrderCacheSilentLink final : public StubLink {
public:
    struct Sent {
        std::mutex mutex;
        std::vector<std::string> ids;
    };
    explicit OrderCacheSilentLink(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}

    // The trader's codec in these tests is the FIX one, so the text sent carries ClOrdID as
    // tag 11.
    HRESULT Send(std::u16string_view text, std::uint64_t, SentMessage& sent,
                 std::u16string&) override {
        const std::string wire = text::Narrow(text);
        const auto at = wire.find("\x01"
                                  "11=");
        const std::string id =
            at == std::string::npos ? "" : wire.substr(at + 4, wire.find('\x01', at + 4) - at - 4);
        const std::lock_guard lock(sent_->mutex);
        sent_->ids.push_back(id);
        sent = {0x80000000u + static_cast<std::uint32_t>(sent_->ids.size()), 1, 0, nullptr};
        return S_OK;
    }

private:
    std::shared_ptr<Sent> sent_;
};

class ExchangeRestartTest : public TraderTest {
protected:
    // The day's log as a gateway left it: one security status it sent.
    void LogSecurityStatus() {
        std::filesystem::create_directories(LogPath().parent_path());
        const auto store = OpenTraderLog(LogPath().string(), 1 << 20, nullptr);
        TraderLogRecord status;
        status.connection = 0;
        status.kind = static_cast<std::uint32_t>(LogKind::output);
        status.type = ZARIX_MESSAGE_TYPE;
        status.value = 0x80000005u;
        status.text = Wire("35=f|10001=CA|10015=XATH|10038=ALPHA|10021=GRS000000001|5522=H|"
                           "5511=C|10007=CAXATHALPHA          GRS000000001HC|");
        ASSERT_NE(store->Put(status), kNoLogPosition);
    }
    void StartWithSilentLink() {
        auto trader = CKOV5_Trader::Create([sent = sent_](LinkReplies&) {
            return std::unique_ptr<GatewayLink>(std::make_unique<OrderCacheSilentLink>(sent));
        });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
    }
    std::vector<std::string> SentIds() {
        const std::lock_guard lock(sent_->mutex);
        return sent_->ids;
    }
    std::shared_ptr<OrderCacheSilentLink::Sent> sent_ =
        std::make_shared<OrderCacheSilentLink::Sent>();
};

// After a restart the statuses of the day come back from the log: orders for the venue and
// instrument they named go out, an order for a venue never seen is refused.
TEST_F(ExchangeRestartTest, TheDaysStatusesComeBackFromTheLog) {
    LogSecurityStatus();
    StartWithSilentLink();
    Logon();
    const std::string rest = "|453=1|448=P1|1=ACC|22=8|40=7|44=1|38=10|54=1|60=20260101-00:00:00|";
    ASSERT_EQ(FromClient("35=D|", 2, "11=K1|48=ALPHA|207=XATH" + rest), S_OK);
    ASSERT_EQ(FromClient("35=D|", 3, "11=K2|48=GRS000000001|207=XATH" + rest), S_OK);
    ASSERT_EQ(FromClient("35=D|", 4, "11=K3|48=ALPHA|207=WXYZ" + rest), S_OK);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    EXPECT_EQ(SentIds(), (std::vector<std::string>{"K1", "K2"}));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].Value(RefSeqNum), "4");
    EXPECT_EQ(rejects[0].Value(RefTagID), "48");
    EXPECT_EQ(rejects[0].Value(Text), "Unknown Exchange ID");
}

TEST_F(ExchangeRestartTest, WithoutStatusesNoOrderGoesOut) {
    StartWithSilentLink();
    Logon();
    ASSERT_EQ(FromClient("35=D|", 2, std::string(kNew)), S_OK);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    EXPECT_TRUE(SentIds().empty());
    // The statuses' wait and the order's own end within moments of each other: a machine
    // too busy to look between them refuses the order as late, which also sends nothing.
    const auto reject = hook_->OfType(REJECT_MESSAGE_TYPE)[0];
    if (reject.Value(RefTagID) != "48") {
        EXPECT_NE(reject.Value(Text).find("did not take the message within"), std::string::npos)
            << reject.Value(Text);
    }
}

} // namespace
} // namespace mvr::trader::test
