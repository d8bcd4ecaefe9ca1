// Client orders checked against the exchange cache and completed for the exchange; orders
// parsed by the real FIX codec.
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/records.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/trader_fixture.h"

#include <utility>
#include <vector>

namespace mvr::trader::test {
namespace new_order_cases {

// A field of the completed order; an empty value means the field must be absent.
using OrderField = std::pair<std::uint32_t, std::string>;

// One client order as FIX fields with '|' separators, entered live or as a replayed log entry. It
// also holds the outcome, refusal tag and text expected, and the fields read back from the
// completed message.
struct NewOrderRow {
    const char* name;
    std::string fields;
    bool live;
    OrderOutcome outcome;
    std::uint32_t tag;
    std::string text;
    std::vector<OrderField> expected;
};

// ABCD knows ALPHA (code GRS0001, market 'M'), BETA and the bond BOND1.
const NewOrderRow kNewOrderRows[] = {
    {"MaxFloorIsTheQuantity",
     "11=N1|48=ALPHA|207=ABCD|38=100|54=1|40=2|44=10|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{111, "100"}, {100, "ABCD"}, {207, "ABCD"}, {10015, "ABCD"}, {5520, ""}, {10010, ""}}},
    {"MaxFloorGivenStays",
     "11=N1|48=ALPHA|207=ABCD|38=100|111=10|54=1|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{111, "10"}}},
    {"SecurityIDFromSymbol",
     "11=N1|55=BETA|207=ABCD|38=5|54=1|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{48, "BETA"}, {22, "8"}}},
    {"FoundByItsCode",
     "11=N1|48=GRS0001|100=ABCD|38=5|54=1|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{207, "ABCD"}}},
    {"StopOrderTakesTheMarket",
     "11=N1|48=ALPHA|207=ABCD|38=5|54=1|40=3|99=9.5|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{5520, "M"}, {10011, ""}}},
    {"StopMarketGivenStays",
     "11=N1|48=ALPHA|207=ABCD|38=5|54=1|40=3|99=9.5|5520=X|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{5520, "X"}}},
    {"BondPricesInTheBondFields",
     "11=N1|48=BOND1|207=ABCD|38=5|54=1|40=4|44=101.5|99=100.25|",
     true,
     OrderOutcome::send,
     0,
     "",
     {{10010, "101.5"}, {10011, "100.25"}, {10012, ""}, {10013, ""}, {5520, "E"}}},
    {"UnknownExchange",
     "11=N1|48=ALPHA|207=WXYZ|38=5|54=1|",
     true,
     OrderOutcome::refused,
     48,
     "Unknown Exchange ID",
     {}},
    {"UnknownInstrument",
     "11=N1|48=GAMMA|207=ABCD|38=5|54=1|",
     true,
     OrderOutcome::refused,
     48,
     "Symbol/SecurityID field is invalid or unknown to the specified Exchange",
     {}},
    {"LimitWithoutPrice",
     "11=N1|48=ALPHA|207=ABCD|38=5|54=1|40=7|",
     true,
     OrderOutcome::refused,
     44,
     "Price field is missing for this OrdType [7,4] value.",
     {}},
    // The log replayed: the order is entered as it was sent, and nothing is checked or set.
    {"ReplayTakesAnyVenue",
     "11=N1|48=ALPHA|207=WXYZ|38=5|54=1|",
     false,
     OrderOutcome::send,
     0,
     "",
     {{111, ""}, {100, ""}}},
};

// Returns "" for a missing field and for a non-string value alike, so the rows can test absence
// with an empty value.
std::string NewOrderFieldValue(ISMessage* message, std::uint32_t tag) {
    Variant v;
    if (message->GetValueByID(static_cast<FieldID>(tag), &v) != S_OK || v.vt != VT_BSTR)
        return "";
    return text::Narrow(BstrView(v.bstrVal));
}

class NewOrderTest : public TraderTest {
protected:
    // Gives venue ABCD three instruments before each test. CheckAndSetSymbol returns the
    // instrument that the following lines then fill in; the inserted flag is not checked.
    void SetUp() override {
        TraderTest::SetUp();
        exchange_.Change(u"ABCD", [](Venue& venue) {
            bool inserted = false;
            const auto alpha = CheckAndSetSymbol(venue.instruments, u"ALPHA", inserted);
            alpha->symbol = u"ALPHA";
            alpha->market = u'M';
            // A second key, so ALPHA is also found when 48 carries GRS0001 (row FoundByItsCode).
            AddInstrumentKey(venue.instruments, alpha, u"GRS0001");
            CheckAndSetSymbol(venue.instruments, u"BETA", inserted)->symbol = u"BETA";
            CheckAndSetSymbol(venue.instruments, u"BOND1", inserted)->bond = true;
        });
    }
    // Supplies fixed header fields (sender, target, seq 2, sending time) so rows give only MsgType
    // and the body.
    OwnedMessage OrderMessage(std::string_view type, std::string_view fields) {
        return OwnedMessage(Parsed(Fix("35=" + std::string(type) +
                                       "|49=CLIENT1|56=GATEWAY|34=2|52=20260101-00:00:00.000|" +
                                       std::string(fields))));
    }
    // The request's session name "S1" is what prefixes the notes checked in the last test.
    OrderDecision Enter(ISMessage* message, MessageType type, std::u16string_view id,
                        bool live = true) {
        return MVRNewOrder(orders_, &exchange_,
                           NewOrderRequest{message, type, id, false, live, u"S1"});
    }
    // N1: 100 ordered, 40 left.
    void EnterPartlyFilled() {
        const auto order = OrderMessage("D", "11=N1|48=ALPHA|207=ABCD|38=100|54=1|");
        ASSERT_EQ(Enter(order.Get(), kinds::ORDER_SINGLE, u"N1").outcome, OrderOutcome::send);
        // Set directly rather than through an execution report, so the chain shows 60 of 100
        // filled.
        orders_.Update(u"N1", [](OrderCacheEntry& entry) { entry.leaves_qty = 40; });
    }
    OrderCache orders_;
    ExchangeCache exchange_;
};

TEST_F(NewOrderTest, ANewOrderIsCheckedAgainstTheExchangeAndCompleted) {
    for (const auto& row : kNewOrderRows) {
        SCOPED_TRACE(row.name);
        // Cleared per row so ClOrdID N1 is always new and never a duplicate.
        orders_.Clear();
        const auto order = OrderMessage("D", row.fields);
        ASSERT_TRUE(order.Get());
        const auto decision = Enter(order.Get(), kinds::ORDER_SINGLE, u"N1", row.live);
        EXPECT_EQ(decision.outcome, row.outcome);
        EXPECT_EQ(decision.refusal.tag, row.tag);
        EXPECT_EQ(text::Narrow(decision.refusal.text), row.text);
        // Only sent orders leave an entry under their ClOrdID.
        EXPECT_EQ(orders_.Find(u"N1").has_value(), row.outcome == OrderOutcome::send)
            << "a refused order leaves no entry";
        for (const auto& [tag, value] : row.expected)
            EXPECT_EQ(NewOrderFieldValue(order.Get(), tag), value) << "tag " << tag;
    }
}

struct ReplaceRow {
    const char* name;
    std::string fields;
    OrderOutcome outcome;
    std::uint32_t tag;
    std::string max_floor;
};

// The order N1 of 100 has 60 filled.
const ReplaceRow kReplaceRows[] = {
    {"Raised", "11=N2|41=N1|48=ALPHA|207=ABCD|38=150|54=1|", OrderOutcome::send, 0, "90"},
    {"DownToTheFilled", "11=N2|41=N1|48=ALPHA|207=ABCD|38=60|54=1|", OrderOutcome::send, 0, "60"},
    // Nothing would show: the order's own quantity rather than a negative one.
    {"BelowTheFilled", "11=N2|41=N1|48=ALPHA|207=ABCD|38=50|54=1|", OrderOutcome::send, 0, "50"},
    {"MaxFloorGiven", "11=N2|41=N1|48=ALPHA|207=ABCD|38=150|111=20|54=1|", OrderOutcome::send, 0,
     "20"},
    {"NoQuantity", "11=N2|41=N1|48=ALPHA|207=ABCD|54=1|", OrderOutcome::refused, 38, ""},
    {"UnknownExchange", "11=N2|41=N1|48=ALPHA|207=WXYZ|38=150|54=1|", OrderOutcome::refused, 48,
     "90"},
    {"NoSecurityID", "11=N2|41=N1|207=ABCD|38=150|54=1|", OrderOutcome::refused, 48, "90"},
};

// MaxFloor (111) is the new quantity less the 60 filled when that is positive, otherwise the new
// quantity. So 150 gives 90, while 60 and 50 give themselves, and a given 111 of 20 is kept.
// Refusals for venue or SecurityID still leave 90 written, so 111 is set before those checks; with
// no quantity nothing is written.
TEST_F(NewOrderTest, AReplaceShowsWhatItsNewQuantityLeavesAfterTheFills) {
    for (const auto& row : kReplaceRows) {
        SCOPED_TRACE(row.name);
        orders_.Clear();
        EnterPartlyFilled();
        const auto replace = OrderMessage("G", row.fields);
        const auto decision = Enter(replace.Get(), kinds::ORDER_CANCEL_REPLACE_REQUEST, u"N2");
        EXPECT_EQ(decision.outcome, row.outcome);
        EXPECT_EQ(decision.refusal.tag, row.tag);
        EXPECT_EQ(NewOrderFieldValue(replace.Get(), 111), row.max_floor);
        // Looked up by the first ClOrdID, which keeps finding the chain after the replace.
        const auto chain = orders_.Find(u"N1");
        ASSERT_TRUE(chain);
        EXPECT_EQ(orders_.Find(u"N2").has_value(), row.outcome == OrderOutcome::send);
        // A refused request leaves the chain as it was.
        EXPECT_EQ(text::Narrow(chain->cl_ord_id), row.outcome == OrderOutcome::send ? "N2" : "N1");
        // Entering a replace leaves the chain's quantities as they were: 100 ordered, 40 left.
        EXPECT_EQ(chain->order_qty, 100);
        EXPECT_EQ(chain->leaves_qty, 40);
    }
}

TEST_F(NewOrderTest, ACancelIsCheckedAgainstTheExchangeToo) {
    EnterPartlyFilled();
    // GAMMA is unknown at ABCD, so the cancel is refused on tag 48 like a new order.
    const auto cancel = OrderMessage("F", "11=N2|41=N1|48=GAMMA|207=ABCD|54=1|");
    const auto decision = Enter(cancel.Get(), kinds::ORDER_CANCEL_REQUEST, u"N2");
    EXPECT_EQ(decision.outcome, OrderOutcome::refused);
    EXPECT_EQ(decision.refusal.tag, 48u);
    EXPECT_FALSE(orders_.Find(u"N2"));
}

// Without an exchange behind the link nothing is known about venues: the order goes as the
// client named it.
TEST_F(NewOrderTest, WithoutAnExchangeCacheTheVenueIsTakenAsGiven) {
    // With a null exchange cache, ExDestination (100) is copied from 207 and MaxFloor is the whole
    // quantity of 5, even for the unknown WXYZ and ZETA.
    const auto order = OrderMessage("D", "11=N1|48=ZETA|207=WXYZ|38=5|54=1|99=3|");
    const auto decision =
        MVRNewOrder(orders_, nullptr,
                    NewOrderRequest{order.Get(), kinds::ORDER_SINGLE, u"N1", false, true, u"S1"});
    EXPECT_EQ(decision.outcome, OrderOutcome::send);
    EXPECT_EQ(NewOrderFieldValue(order.Get(), 100), "WXYZ");
    EXPECT_EQ(NewOrderFieldValue(order.Get(), 111), "5");
}

TEST_F(NewOrderTest, TheNotesNameTheShownQuantityAndTheStopMarket) {
    EnterPartlyFilled();
    // The stop price (99) makes the stop market come from ALPHA's market 'M'. The first note names
    // the replace's ClOrdID N2 and the MaxFloor of 150 less 60 filled.
    const auto replace = OrderMessage("G", "11=N2|41=N1|48=ALPHA|207=ABCD|38=150|54=1|99=2|");
    const auto decision = Enter(replace.Get(), kinds::ORDER_CANCEL_REPLACE_REQUEST, u"N2");
    std::vector<std::string> notes;
    for (const auto& note : decision.notes)
        notes.push_back(text::Narrow(note));
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "S1: Computing DisclosureVolume or MaxFloor in Fix (90) for order (N2)",
                         "Symbol: ALPHA", "StopPx found. Setting StopMarketID: M"}));
}

} // namespace new_order_cases
} // namespace mvr::trader::test
