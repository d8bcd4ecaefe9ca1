// The FIX session toward the client, through the trader loaded by class id: lifecycle,
// Logon, heartbeats and silence, sequence checks and resends.
#include "trader_fixture.h"

#include "interfaces/message_kinds.h"
#include "platform/eventlog/eventlog.h"

#include <memory>
#include <mutex>
#include <optional>

namespace mvr::trader::test {
namespace {

using Lifecycle = TraderTest;

TEST_F(Lifecycle, InitGoesToTheHostOnceItPollsAndTermAtTerminate) {
    ComPtr<ITrader> fresh;
    ASSERT_EQ(
        CoCreateInstance(kLoopbackTrader.clsid, nullptr, CLSCTX_ALL, ITrader::iid, fresh.PutVoid()),
        S_OK);
    LONG state = -1;
    EXPECT_EQ(fresh->get_StateId(&state), S_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(fresh->Terminate(VARIANT_FALSE), S_OK);
    EXPECT_EQ(fresh->Pause(), S_OK);
    EXPECT_EQ(fresh->get_StateId(nullptr), E_INVALIDARG);

    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(State(), 1);
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE));
    const Seen init = hook_->Calls().front().front();
    EXPECT_EQ(init.type, INIT_MESSAGE_TYPE);
    EXPECT_EQ(init.Value(SenderCompID), "GATEWAY");
    EXPECT_EQ(init.Value(TargetCompID), "CLIENT1"); // routed to the client's listener
    EXPECT_FALSE(init.Get(MsgSeqNum));
    EXPECT_EQ(trader_->Terminate(VARIANT_FALSE), S_OK);
    EXPECT_EQ(State(), 6);
    ASSERT_EQ(hook_->OfType(TERM_MESSAGE_TYPE).size(), 1u);
    EXPECT_EQ(hook_->Messages().back().type, TERM_MESSAGE_TYPE);
}

TEST_F(Lifecycle, AFailingHandOverStopsTheTraderWithAFatalError) {
    hook_->FailWith(E_ABORT);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitState(5));
    ASSERT_TRUE(WaitFor([&] { return !hook_->Fatal().empty(); }));
    EXPECT_EQ(hook_->Fatal().front().first, E_ABORT);
}

// What a message held when it was ended, on whichever thread ended it.
struct Kept {
    std::mutex mutex;
    std::optional<Seen> seen;

    void Set(Seen s) {
        const std::lock_guard lock(mutex);
        seen = std::move(s);
    }
    std::optional<Seen> Get() {
        const std::lock_guard lock(mutex);
        return seen;
    }
};

// A client message that shows what it held when the trader ended it: the trader ends what
// the host hands it, so its fields are read at Terminate.
class KeptMessage final : public ComObject<KeptMessage, ISMessage> {
public:
    KeptMessage(ISMessage* inner, std::shared_ptr<Kept> kept)
        : inner_(ComPtr<ISMessage>::Adopt(inner)), kept_(std::move(kept)) {}

    HRESULT Initialize(IConfigAndReport* c, BSTR s, MessageType t, MessageSide d, BSTR n, LONG f,
                       BSTR r) override {
        return inner_->Initialize(c, s, t, d, n, f, r);
    }
    HRESULT Terminate() override {
        kept_->Set(Snapshot(inner_.Get()));
        return inner_->Terminate();
    }
    HRESULT SetField(BSTR n, FieldID i, FieldType t, LONG p, LONG l, VARIANT* v) override {
        return inner_->SetField(n, i, t, p, l, v);
    }
    HRESULT ClearFieldByID(FieldID i) override { return inner_->ClearFieldByID(i); }
    HRESULT ClearFieldByName(BSTR n) override { return inner_->ClearFieldByName(n); }
    HRESULT ClearFieldByPosition(LONG p) override { return inner_->ClearFieldByPosition(p); }
    HRESULT GetFieldByName(BSTR n, FieldID* i, FieldType* t, LONG* p, LONG* l,
                           VARIANT* v) override {
        return inner_->GetFieldByName(n, i, t, p, l, v);
    }
    HRESULT GetFieldByID(FieldID i, BSTR* n, FieldType* t, LONG* p, LONG* l, VARIANT* v) override {
        return inner_->GetFieldByID(i, n, t, p, l, v);
    }
    HRESULT GetFieldByPosition(LONG p, FieldID* i, BSTR* n, FieldType* t, LONG* l,
                               VARIANT* v) override {
        return inner_->GetFieldByPosition(p, i, n, t, l, v);
    }
    HRESULT GetValueByName(BSTR n, FieldID* i, VARIANT* v) override {
        return inner_->GetValueByName(n, i, v);
    }
    HRESULT GetValueByID(FieldID i, VARIANT* v) override { return inner_->GetValueByID(i, v); }
    HRESULT GetValueByPosition(LONG p, FieldID* i, VARIANT* v) override {
        return inner_->GetValueByPosition(p, i, v);
    }
    HRESULT get_Creator(BSTR* v) override { return inner_->get_Creator(v); }
    HRESULT get_Side(MessageSide* v) override { return inner_->get_Side(v); }
    HRESULT get_Type(MessageType* v) override { return inner_->get_Type(v); }
    HRESULT get_Name(BSTR* v) override { return inner_->get_Name(v); }
    HRESULT get_Count(LONG* v) override { return inner_->get_Count(v); }
    HRESULT get_Item(LONG n, VARIANT* v) override { return inner_->get_Item(n, v); }
    HRESULT get__NewEnum(IUnknown** v) override { return inner_->get__NewEnum(v); }

private:
    ComPtr<ISMessage> inner_; // its one release frees it once it is terminated
    std::shared_ptr<Kept> kept_;
};

struct UserIdCase {
    const char* name;
    DWORD auto_connect, drop_copy;
    const char* user_id; // field 10005 of the client's Logon once handled; "<none>" if absent
    friend void PrintTo(const UserIdCase& c, std::ostream* os) { *os << c.name; }
};

constexpr UserIdCase kUserIdCases[] = {
    {"Registers", 0, 0, "1"},
    {"LinkMadeAtStart", 1, 0, "<none>"},
    {"DropCopy", 0, 1, "<none>"},
};

class UserIds : public TraderTest, public ::testing::WithParamInterface<UserIdCase> {};

// The Logon that registers with the gateway is given the broker registration's user id;
// one answered on a link made earlier, or a drop-copy link without a broker, is not.
TEST_P(UserIds, TheLogonThatRegistersCarriesTheUserId) {
    const UserIdCase& c = GetParam();
    SetNumber(kTraderSection, u"AutoConnect", c.auto_connect);
    SetNumber(kTraderSection, u"DropCopyConnection", c.drop_copy);
    SetNumber(kTraderSection, u"UseAdmin", c.drop_copy);
    ASSERT_EQ(Start(), S_OK);
    auto kept = std::make_shared<Kept>();
    ISMessage* logon =
        Parsed(Fix("35=A|49=CLIENT1|56=GATEWAY|34=1|52=20260101-00:00:00.000|98=0|108=30|"));
    ISMessage* wrapped = KeptMessage::Create(logon, kept).Detach();
    EXPECT_EQ(trader_->NewMessages(1, &wrapped), S_OK);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE));
    ASSERT_TRUE(WaitFor([&] { return kept->Get().has_value(); }));
    EXPECT_EQ(kept->Get()->Value(ZarixUserID), c.user_id);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserIds, ::testing::ValuesIn(kUserIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

using Session = TraderTest;

TEST_F(Session, LogonIsAnsweredWithTheAnnouncedIntervalAndTheSessionIsLoggedOn) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=31|");
    const Seen logon = hook_->OfType(LOGON_MESSAGE_TYPE).front();
    EXPECT_EQ(logon.Value(msgType), "A");
    EXPECT_EQ(logon.Value(HeartBtInt), "29"); // Timeout 100: a margin of 2 s
    EXPECT_EQ(logon.Value(EncryptMethod), "0");
    EXPECT_EQ(logon.Value(SenderCompID), "GATEWAY");
    EXPECT_EQ(logon.Value(SenderSubID), "ADMIN");
    EXPECT_EQ(logon.Value(TargetCompID), "CLIENT1");
    EXPECT_EQ(logon.Value(MsgSeqNum), "1");
    EXPECT_EQ(logon.Value(SendingTime).size(), 21u);
}

TEST_F(Session, HeartbeatsAndTestRequestsAreAnsweredUnlessPossDup) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=1|", 2, "112=PING|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 1));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[0].Value(TestReqID), "PING");
    ASSERT_EQ(FromClient("35=0|", 3), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2));
    EXPECT_FALSE(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[1].Get(TestReqID));
    ASSERT_EQ(FromClient("35=1|", 4, "43=Y|112=AGAIN|"), S_OK);
    ASSERT_EQ(FromClient("35=0|", 5), S_OK); // in order after the PossDup one
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 3));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE).size(), 3u);
    EXPECT_FALSE(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[2].Get(TestReqID));
}

// A listener hands on what it read at once in one call: each is taken in its order.
TEST_F(Session, SeveralMessagesInOneCallAreEachTakenInOrder) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    std::vector<ISMessage*> batch;
    for (const std::uint32_t seq : {2u, 3u, 4u})
        batch.push_back(
            Parsed(Fix("35=1|49=CLIENT1|56=GATEWAY|34=" + std::to_string(seq) +
                       "|52=20260101-00:00:00.000|112=PING" + std::to_string(seq) + "|")));
    ASSERT_EQ(trader_->NewMessages(static_cast<LONG>(batch.size()), batch.data()), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 3));
    const auto heartbeats = hook_->OfType(HEARTBEAT_MESSAGE_TYPE);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(heartbeats[i].Value(TestReqID), "PING" + std::to_string(i + 2));
    // The numbers went on past the three: the next one is in order.
    ASSERT_EQ(FromClient("35=1|", 5, "112=NEXT|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 4));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[3].Value(TestReqID), "NEXT");
}

// HeartBtInt 30 keeps 32 s: a Heartbeat once 32 s passed since the last message sent, a
// TestRequest after 42 s of silence, and the session ends after 106 s.
TEST_F(Session, SilenceBringsHeartbeatThenTestRequestThenTheEndOfTheSession) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    const auto inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
    ClockAhead(43);
    ASSERT_TRUE(hook_->WaitForType(TEST_REQUEST_MESSAGE_TYPE));
    const auto messages = hook_->Messages();
    ASSERT_GE(messages.size(), 4u);
    // The Heartbeat check comes first, so the overdue Heartbeat leaves before the request.
    EXPECT_EQ(messages[messages.size() - 2].type, HEARTBEAT_MESSAGE_TYPE);
    EXPECT_EQ(hook_->OfType(TEST_REQUEST_MESSAGE_TYPE)[0].Value(TestReqID), "ZARIX");
    EXPECT_EQ(State(), 2);
    ClockAhead(107);
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
    EXPECT_TRUE(WaitState(1));
}

TEST_F(Session, AClientGapDropsTheMessageAndAsksForTheGap) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=0|", 4), S_OK);
    ASSERT_TRUE(hook_->WaitForType(RESEND_REQUEST_MESSAGE_TYPE));
    const Seen resend = hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE)[0];
    EXPECT_EQ(resend.Value(BeginSeqNo), "2");
    EXPECT_EQ(resend.Value(EndSeqNo), "0");
    EXPECT_TRUE(hook_->OfType(HEARTBEAT_MESSAGE_TYPE).empty());
    // The gap filled, the next number is expected.
    ASSERT_EQ(FromClient("35=4|", 2, "123=Y|36=4|"), S_OK);
    ASSERT_EQ(FromClient("35=1|", 4, "112=AFTER|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[0].Value(TestReqID), "AFTER");
}

// The client answers a ResendRequest with everything from its BeginSeqNo on, so what comes
// above the gap meanwhile is dropped without asking again; a gap that opens once that one is
// filled is asked for in turn.
TEST_F(Session, AGapIsAskedForOnceWhateverComesAboveIt) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=0|", 4), S_OK);
    ASSERT_TRUE(hook_->WaitForType(RESEND_REQUEST_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=1|", 5, "112=ABOVE|"), S_OK);
    ASSERT_EQ(FromClient("35=0|", 6), S_OK);
    // The client's answer: its session messages 2 to 6 gap-filled, as its engine numbers it.
    ASSERT_EQ(FromClient("35=4|", 2, "43=Y|123=Y|36=7|"), S_OK);
    ASSERT_EQ(FromClient("35=1|", 7, "112=AFTER|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[0].Value(TestReqID), "AFTER");
    EXPECT_EQ(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).size(), 1u) << Story();
    ASSERT_EQ(FromClient("35=0|", 9), S_OK);
    ASSERT_TRUE(hook_->WaitForType(RESEND_REQUEST_MESSAGE_TYPE, 2));
    EXPECT_EQ(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE)[1].Value(BeginSeqNo), "8");
}

// The client's engine numbers a gap fill at the first session message it covers, which may be
// one the trader has taken: its NewSeqNo still counts, and nothing it covers is asked for.
TEST_F(Session, AGapFillFromBelowThatReachesPastTheExpectedNumberIsApplied) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=1|", 2, "112=TWO|"), S_OK);
    ASSERT_EQ(FromClient("35=4|", 2, "43=Y|123=Y|36=5|"), S_OK);
    ASSERT_EQ(FromClient("35=1|", 5, "112=FIVE|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[1].Value(TestReqID), "FIVE");
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty()) << Story();
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty()) << Story();
}

TEST_F(Session, AGapFillAboveTheExpectedNumberAsksForTheGapFirst) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=4|", 5, "123=Y|36=9|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(RESEND_REQUEST_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE)[0].Value(BeginSeqNo), "2");
    // Not applied: 2 is still the number expected.
    ASSERT_EQ(FromClient("35=1|", 2, "112=TWO|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[0].Value(TestReqID), "TWO");
}

TEST_F(Session, AMessageSentAgainBelowTheExpectedNumberIsIgnored) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient("35=1|", 2, "112=FIRST|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=1|", 2, "43=Y|112=AGAIN|"), S_OK);
    ASSERT_EQ(FromClient("35=1|", 3, "112=NEXT|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[1].Value(TestReqID), "NEXT");
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

TEST_F(Session, ALogonWithAGapAsksForItWhenConfigured) {
    SetNumber(kTraderSection, u"SendResendOnLogon", 1);
    ASSERT_EQ(Start(), S_OK);
    Logon(6);
    ASSERT_TRUE(hook_->WaitForType(RESEND_REQUEST_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE)[0].Value(BeginSeqNo), "1");
}

struct Refusal {
    const char* name;
    std::string type_field;
    std::uint32_t seq;
    std::string rest;
    std::string sender;
    std::string ref_tag;
    std::string text_start;
    std::uint32_t next; // the number expected afterwards
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.name;
}

class Refusals : public TraderTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AreAnsweredWithARejectAndNotProcessed) {
    const Refusal& c = GetParam();
    ASSERT_EQ(Start(), S_OK);
    Logon(1);
    ASSERT_EQ(FromClient("35=0|", 2), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    ASSERT_EQ(FromClient(c.type_field, c.seq, c.rest, c.sender), S_OK);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    const Seen reject = hook_->OfType(REJECT_MESSAGE_TYPE)[0];
    EXPECT_EQ(reject.Value(RefSeqNum), std::to_string(c.seq));
    EXPECT_EQ(reject.Value(RefTagID), c.ref_tag);
    EXPECT_EQ(reject.Value(Text).rfind(c.text_start, 0), 0u) << reject.Value(Text);
    ASSERT_EQ(FromClient("35=1|", c.next, "112=NEXT|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[1].Value(TestReqID), "NEXT");
}

INSTANTIATE_TEST_SUITE_P(
    Session, Refusals,
    ::testing::Values(
        Refusal{"TooSmall", "35=0|", 2, "", "CLIENT1", "34",
                "Wrong sequence number! Too small to recover. Received: 2, Expected: 3>.", 3},
        Refusal{"FarBeyond", "35=0|", 3 + 200000, "", "CLIENT1", "34",
                "Sequence number out of range.", 3},
        Refusal{"NewSeqNoBelowLast", "35=4|", 3, "123=Y|36=1|", "CLIENT1", "36",
                "Wrong NewSeqNo value.", 3},
        Refusal{"NewSeqNoFarBeyond", "35=4|", 3, "123=Y|36=900000|", "CLIENT1", "36",
                "Sequence number out of range.", 3},
        Refusal{"ResendWithoutBegin", "35=2|", 3, "16=0|", "CLIENT1", "7", "BeginSeqNo is missing",
                4}, // logged, then refused
        Refusal{"SequenceResetWithoutNewSeqNo", "35=4|", 3, "123=Y|", "CLIENT1", "36",
                "NewSeqNo error.", 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompIdCase {
    const char* name;
    std::string sender, target;
    std::string ref_tag, text;
    bool ends; // the session ends with a Logout
};

void PrintTo(const CompIdCase& c, std::ostream* out) {
    *out << c.name;
}

class CompIdRefusals : public TraderTest, public ::testing::WithParamInterface<CompIdCase> {};

// A message with a CompID that is not the session's gets a Reject for a CompID problem and
// takes its number; one from another sender also ends the session with a Logout.
TEST_P(CompIdRefusals, AreRejectedAndTakeTheirNumber) {
    const CompIdCase& c = GetParam();
    ASSERT_EQ(Start(), S_OK);
    Logon(1);
    ISMessage* m = Parsed(Fix("35=D|49=" + c.sender + "|56=" + c.target +
                              "|34=2|52=20260101-00:00:00.000|11=X1|55=A|54=1|38=1|40=1|"));
    ASSERT_EQ(trader_->NewMessages(1, &m), S_OK);
    // Addressed elsewhere, the trader only borrows it: the host ends it.
    if (c.target != "GATEWAY") {
        m->Terminate();
        m->Release();
    }
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    const Seen reject = hook_->OfType(REJECT_MESSAGE_TYPE)[0];
    EXPECT_EQ(reject.Value(RefSeqNum), "2");
    EXPECT_EQ(reject.Value(RefTagID), c.ref_tag);
    EXPECT_EQ(reject.Value(SessionRejectReason), "9");
    EXPECT_EQ(reject.Value(Text), c.text);
    if (c.ends) {
        ASSERT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE));
        EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE)[0].Value(Text), c.text);
        EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE)[0].Seq(), reject.Seq() + 1);
        EXPECT_TRUE(WaitState(1));
    }
    // The client's next number is the one expected.
    ASSERT_EQ(FromClient("35=1|", 3, "112=NEXT|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[0].Value(TestReqID), "NEXT");
    EXPECT_EQ(hook_->OfType(REJECT_MESSAGE_TYPE).size(), 1u);
    EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE).size(), c.ends ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Session, CompIdRefusals,
                         ::testing::Values(CompIdCase{"WrongSender", "OTHER", "GATEWAY", "49",
                                                      "SenderCompID is wrong", true},
                                           CompIdCase{"WrongTarget", "CLIENT1", "ELSEWHERE", "56",
                                                      "TargetCompID is wrong", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, ALogonFromAnotherSenderIsNotAnsweredAndResetsTheSession) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=A|", 1, "98=0|108=30|", "STRANGER"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, 2));
    EXPECT_TRUE(hook_->OfType(LOGON_MESSAGE_TYPE).empty());
    EXPECT_EQ(State(), 1);
}

TEST_F(Session, MessagesWithoutSequenceNumberOrOfNoCountAreRefused) {
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(trader_->NewMessages(0, nullptr), E_INVALIDARG);
    // The message after the one without MsgSeqNum is not handled (and not leaked).
    ISMessage* m[] = {Parsed(Fix("35=0|49=CLIENT1|56=GATEWAY|52=20260101-00:00:00|")),
                      Parsed(Fix("35=A|49=CLIENT1|56=GATEWAY|34=1|52=20260101-00:00:00|108=30|"))};
    EXPECT_EQ(trader_->NewMessages(2, m), E_FAIL);
    EXPECT_EQ(State(), 1);
}

// A client floods the trader with messages it reports: three reports a minute reach the
// event log, and the count of those held back is written with the last of them once their
// minute is over (or the trader stops), though the client sends nothing more.
class HeldBackReports : public TraderTest, public ::testing::WithParamInterface<bool> {
protected:
    std::size_t Events(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& e : eventlog::ReadEntries(event_log_))
            n += e.text.find(text) != std::string::npos;
        return n;
    }
};

TEST_P(HeldBackReports, AreCountedOnceTheirMinuteIsOverWithoutAnotherReport) {
    const bool at_stop = GetParam();
    ASSERT_EQ(Start(), S_OK);
    Logon();
    for (std::uint32_t seq = 10; seq < 15; ++seq)
        ASSERT_EQ(FromClient("35=0|", seq), S_OK);
    const std::string report = "MsgSeqNo is bigger than expected";
    ASSERT_TRUE(WaitFor([&] { return Events(report) == 3; })) << Events(report);
    const std::string last = "Received: 14, Expected: 2>. (the last of 2 like this held back)";
    if (at_stop) {
        trader_->Terminate(VARIANT_FALSE);
    } else {
        time::Clock::SetTickOffset(std::chrono::seconds(59));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(Events(last), 0u) << "the minute is not over";
        time::Clock::SetTickOffset(std::chrono::seconds(61));
    }
    EXPECT_TRUE(WaitFor([&] { return Events(last) == 1; }));
    EXPECT_EQ(Events(report), 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldBackReports, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "AtTheTradersStop" : "WhileItRuns");
});

} // namespace
} // namespace mvr::trader::test
