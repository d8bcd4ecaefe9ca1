// A client message of a kind the trader does not take, through the trader loaded by class
// id: answered as FIX 4.4 answers it, never dropped in silence; a client's own rejects are
// never answered.
#include "trader_fixture.h"

#include "interfaces/message_kinds.h"
#include "interfaces/protocol_any_kind.h"
#include "tests/support/fix_text.h"

namespace mvr::trader::test {
namespace {

struct Unsupported {
    const char* name;
    const char* body;     // the client's message from its MsgType on, without the header
    MessageType answer;   // UNKNOWN_MESSAGE_TYPE: none
    const char* expected; // "tag=value|..." the answer carries
    friend void PrintTo(const Unsupported& c, std::ostream* os) { *os << c.name; }
};

constexpr Unsupported kUnsupported[] = {
    {"a MsgType FIX 4.4 does not have", "35=XZ|58=what|", REJECT_MESSAGE_TYPE,
     "45=2|371=35|373=11|58=Invalid MsgType|"},
    // Names no kind: the listener hands it on as UNKNOWN_MESSAGE_TYPE.
    {"a MsgType of no kind", "35=AZ|58=what|", REJECT_MESSAGE_TYPE,
     "45=2|371=35|373=11|58=Invalid MsgType|"},
    {"a MsgType of one character and no kind", "35=U|", REJECT_MESSAGE_TYPE,
     "45=2|371=35|373=11|58=Invalid MsgType|"},
    {"an OrderStatusRequest", "35=H|11=ORD-1|54=1|55=ALPHA|", kinds::BUSINESS_MESSAGE_REJECT,
     "45=2|372=H|379=ORD-1|380=3|58=Unsupported Message Type|"},
    {"an Email", "35=C|164=E1|94=0|147=hello|", kinds::BUSINESS_MESSAGE_REJECT,
     "45=2|372=C|380=3|58=Unsupported Message Type|"},
    {"an ExecutionReport", "35=8|37=O1|17=E1|150=0|39=0|54=1|151=1|14=0|6=0|",
     kinds::BUSINESS_MESSAGE_REJECT, "45=2|372=8|380=3|"},
    {"a client's Reject", "35=3|45=1|", UNKNOWN_MESSAGE_TYPE, ""},
    {"a client's BusinessMessageReject", "35=j|372=8|380=0|", UNKNOWN_MESSAGE_TYPE, ""},
};

// The fields of "tag=value|...".
std::vector<std::string_view> Split(std::string_view fields) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0, end; at < fields.size(); at = end + 1) {
        end = fields.find('|', at);
        out.push_back(fields.substr(at, end - at));
    }
    return out;
}

class FromTheListener : public TraderTest {
protected:
    // The client's message as the session's listener hands it on: parsed so that a MsgType
    // that names no kind gives a message of kind UNKNOWN_MESSAGE_TYPE.
    HRESULT FromListener(std::string_view type_field, std::uint32_t seq, std::string_view rest) {
        const std::string text =
            Fix(std::string(type_field) + "49=CLIENT1|56=GATEWAY|34=" + std::to_string(seq) +
                "|52=20260101-00:00:00.000|" + std::string(rest));
        ComPtr<IProtocolAnyKind> any_kind;
        EXPECT_EQ(FixCodec().As(any_kind), S_OK);
        ISMessage* m = nullptr;
        EXPECT_EQ(any_kind->ParseAnyKind(Bstr(text::Widen(text)).Get(), CLIENT_SIDE, &m), S_OK)
            << text;
        return trader_->NewMessages(1, &m);
    }
};

class UnsupportedKinds : public FromTheListener,
                         public ::testing::WithParamInterface<Unsupported> {};

TEST_P(UnsupportedKinds, AreAnsweredAsFixAnswersThem) {
    const Unsupported& c = GetParam();
    ASSERT_EQ(Start(), S_OK);
    ASSERT_NO_FATAL_FAILURE(Logon());
    const std::string_view body = c.body;
    const std::size_t type_end = body.find('|') + 1;
    ASSERT_EQ(FromListener(body.substr(0, type_end), 2, body.substr(type_end)), S_OK);
    // Probes behind it on both of the trader's ways to the client, each in order: a
    // TestRequest (the session's queue) and an OrderStatusRequest (the application's).
    ASSERT_EQ(FromClient("35=1|", 3, "112=PROBE|"), S_OK);
    ASSERT_EQ(FromClient("35=H|", 4, "11=PROBE|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    ASSERT_TRUE(WaitFor([&] {
        for (const Seen& m : hook_->OfType(kinds::BUSINESS_MESSAGE_REJECT))
            if (m.Value(RefSeqNum) == "4")
                return true;
        return false;
    }));
    std::vector<Seen> answers; // to the message numbered 2
    for (const Seen& m : hook_->Messages())
        if ((m.type == REJECT_MESSAGE_TYPE || m.type == kinds::BUSINESS_MESSAGE_REJECT) &&
            m.Value(RefSeqNum) == "2")
            answers.push_back(m);
    if (c.answer == UNKNOWN_MESSAGE_TYPE) {
        EXPECT_TRUE(answers.empty()) << answers.front().type;
        return;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, c.answer);
    for (const std::string_view field : Split(c.expected)) {
        const std::size_t eq = field.find('=');
        const LONG tag = std::stol(std::string(field.substr(0, eq)));
        EXPECT_EQ(answers[0].Value(tag), field.substr(eq + 1)) << "tag " << tag;
    }
    // The client's message took its number: the next one is in order.
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
}

// The number a message of no kind took is read back from the trader log: after a restart
// a Logon that uses it again is too small.
TEST_F(FromTheListener, AMessageOfNoKindKeepsItsNumberAcrossARestart) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_NO_FATAL_FAILURE(Logon());
    ASSERT_EQ(FromListener("35=AZ|", 2, "58=what|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    trader_->Terminate(VARIANT_FALSE);
    trader_.Reset();
    hook_->Clear();
    ASSERT_EQ(Start(), S_OK);
    ASSERT_EQ(FromListener("35=A|", 2, "98=0|108=30|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE));
    const Seen logout = hook_->OfType(LOGOUT_MESSAGE_TYPE).front();
    EXPECT_NE(logout.Value(Text).find("Too small to recover"), std::string::npos)
        << logout.Value(Text);
    EXPECT_TRUE(hook_->OfType(LOGON_MESSAGE_TYPE).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnsupportedKinds, ::testing::ValuesIn(kUnsupported),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace mvr::trader::test
