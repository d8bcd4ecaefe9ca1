// The mandatory-tag check on client messages parsed by the real FIX codec.
#include "components/trader-gateway/application_check.h"
#include "components/trader-gateway/records.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/trader_fixture.h"

namespace mvr::trader::test {
namespace {

using Field = std::pair<std::uint32_t, std::string_view>;

// One message type: `complete` lists every field of a valid message, `mandatory` the tags
// MandatoryTags must return, in table order. 448 appears in each message without being mandatory.
struct TypeCase {
    std::string_view msg_type;
    MessageType type;
    std::vector<Field> complete;
    std::vector<std::uint32_t> mandatory;
};

const TypeCase kTypes[] = {
    {"D",
     kinds::ORDER_SINGLE,
     {{11, "C1"},
      {453, "1"},
      {448, "P1"},
      {1, "ACC"},
      {48, "ALPHA"},
      {22, "8"},
      {207, "ABCD"},
      {40, "2"},
      {38, "100"},
      {54, "1"},
      {60, "20260101-00:00:00"}},
     {11, 453, 1, 48, 22, 207, 40, 38, 54, 60}},
    {"F",
     kinds::ORDER_CANCEL_REQUEST,
     {{11, "C2"},
      {41, "C1"},
      {37, "X1"},
      {453, "1"},
      {448, "P1"},
      {48, "ALPHA"},
      {22, "8"},
      {207, "ABCD"},
      {54, "1"},
      {60, "20260101-00:00:00"}},
     {11, 41, 37, 453, 48, 22, 207, 54, 60}},
    {"G",
     kinds::ORDER_CANCEL_REPLACE_REQUEST,
     {{11, "C3"},
      {41, "C1"},
      {37, "X1"},
      {453, "1"},
      {448, "P1"},
      {48, "ALPHA"},
      {22, "8"},
      {207, "ABCD"},
      {54, "1"},
      {60, "20260101-00:00:00"}},
     {11, 41, 37, 453, 48, 22, 207, 54, 60}},
    {"R",
     kinds::QUOTE_REQUEST,
     {{131, "Q1"}, {453, "1"}, {448, "P1"}, {146, "1"}, {48, "ALPHA"}, {22, "8"}, {207, "ABCD"}},
     {131, 453, 146, 48, 22, 207}},
};

// Builds a header plus the type's fields, leaving out tag `without` and giving tag `emptied` an
// empty value. Tag 0 matches no field, so Body(c, 0) is complete.
std::string Body(const TypeCase& c, std::uint32_t without, std::uint32_t emptied = 0) {
    std::string body =
        "35=" + std::string(c.msg_type) + "|49=CLIENT1|56=GATEWAY|34=2|52=20260101-00:00:00.000|";
    for (const auto& [tag, value] : c.complete) {
        if (tag == without)
            continue;
        body += std::to_string(tag) + "=" + (tag == emptied ? "" : std::string(value)) + "|";
    }
    return body;
}

class ApplicationCheck : public TraderTest {
protected:
    // Parses the FIX text through the fixture and hands the result to an OwnedMessage.
    OwnedMessage Message(const std::string& body) { return OwnedMessage(Parsed(Fix(body))); }
};

TEST_F(ApplicationCheck, TheTableNamesTheTagsOfEachType) {
    for (const auto& c : kTypes) {
        const auto tags = MandatoryTags(c.type);
        EXPECT_EQ(std::vector<std::uint32_t>(tags.begin(), tags.end()), c.mandatory);
    }
    // A type without a table entry yields an empty list.
    EXPECT_TRUE(MandatoryTags(kinds::TPZ_ENTRY).empty());
}

TEST_F(ApplicationCheck, ACompleteMessagePassesAndEachMissingTagIsNamed) {
    for (const auto& c : kTypes) {
        const auto complete = Message(Body(c, 0));
        ASSERT_TRUE(complete.Get());
        // An empty result means the message passes.
        EXPECT_FALSE(CheckApplicationMessage(complete.Get(), c.type, false)) << c.msg_type;
        for (const std::uint32_t tag : c.mandatory) {
            const auto message = Message(Body(c, tag));
            ASSERT_TRUE(message.Get());
            const auto refusal = CheckApplicationMessage(message.Get(), c.type, false);
            // The refusal carries the offending tag and a text naming it.
            ASSERT_TRUE(refusal) << c.msg_type << " without " << tag;
            EXPECT_EQ(refusal->tag, tag);
            EXPECT_EQ(text::Narrow(refusal->text),
                      "Mandatory tag <" + std::to_string(tag) + "> missing.");
        }
    }
}

TEST_F(ApplicationCheck, TheFirstFailingTagInTableOrderDecides) {
    const auto& order = kTypes[0];
    // Without 60 and with 48 emptied: 48 comes first in the table.
    std::string body = Body(order, 60, 48);
    const auto message = Message(body);
    ASSERT_TRUE(message.Get());
    const auto refusal = CheckApplicationMessage(message.Get(), order.type, false);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->tag, 48u);
    EXPECT_EQ(text::Narrow(refusal->text), "Mandatory tag <48> is empty.");
}

TEST_F(ApplicationCheck, ADropCopyConnectionRefusesEveryApplicationMessage) {
    for (const auto& c : kTypes) {
        const auto message = Message(Body(c, 0));
        // With the drop-copy flag set, even a complete message is refused, and the refusal names
        // tag 35.
        const auto refusal = CheckApplicationMessage(message.Get(), c.type, true);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->tag, 35u);
        EXPECT_EQ(text::Narrow(refusal->text),
                  "This is a Drop Copy Interface. Only session messages accepted.");
    }
}

// Through the trader: a refused message is answered with a session Reject and never reaches
// the link, so no execution report follows; the session goes on with the next number.
struct Dispatch {
    // ref_tag is compared as text with the Reject's RefTagID.
    const char* name;
    bool drop_copy;
    std::uint32_t without;
    std::string ref_tag;
    std::string text;
};

// A `without` of 0 sends the complete order, refused only for arriving on a drop-copy connection.
const Dispatch kDispatch[] = {
    {"MissingSecurityID", false, 48, "48", "Mandatory tag <48> missing."},
    {"MissingParties", false, 453, "453", "Mandatory tag <453> missing."},
    {"DropCopy", true, 0, "35", "This is a Drop Copy Interface. Only session messages accepted."},
};

TEST_F(ApplicationCheck, ARefusedOrderIsRejectedAndNotSent) {
    for (const auto& c : kDispatch) {
        SCOPED_TRACE(c.name);
        // Each case sets the flag itself, so the previous case's value does not carry over.
        SetNumber(kTraderSection, u"DropCopyConnection", c.drop_copy ? 1 : 0);
        // A fresh hook per case, so OfType sees only this case's messages.
        hook_ = RecordingHook::Create();
        ASSERT_EQ(Start(), S_OK);
        Logon();
        ISMessage* m = Parsed(Fix(Body(kTypes[0], c.without)));
        ASSERT_EQ(trader_->NewMessages(1, &m), S_OK);
        ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
        const Seen reject = hook_->OfType(REJECT_MESSAGE_TYPE)[0];
        // The refused order went out with 34=2, so the Reject refers to sequence number 2.
        EXPECT_EQ(reject.Value(RefSeqNum), "2");
        EXPECT_EQ(reject.Value(RefTagID), c.ref_tag);
        EXPECT_EQ(reject.Value(Text), c.text);
        // A test request with 34=3 is answered with a Heartbeat, showing the rejected order used
        // up number 2 and the session goes on.
        ASSERT_EQ(FromClient("35=1|", 3, "112=NEXT|"), S_OK);
        ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
        // No execution report had arrived by the time the heartbeat came, so the order never
        // reached the link.
        EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
        trader_->Terminate(VARIANT_FALSE);
        // Dropping the trader and clearing traderlog lets the next case start a new trader with no
        // files left from this one.
        trader_.Reset();
        std::filesystem::remove_all(dir_ / "traderlog");
    }
}

} // namespace
} // namespace mvr::trader::test
