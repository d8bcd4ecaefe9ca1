// The FIX session at the listener's door on the real road: what a connection may send before
// its Logon, a refused Logon, the end of the line after a Logout exchange, connections that
// never log on, the port open once the host has started, and the trader's handling of gap
// fills, messages sent again and a Logon that skips numbers.
#include "road_session_fixture.h"

#include <functional>

namespace mvr::listeners::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(RoadSession, AMessageBeforeALogonGoesNowhere) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ExpectClean(*OrderClient("first", 1, "A"));
    // QuickFIX's Logon 1, order 2 and Logout 3: the next number is 4.
    const struct {
        const char* type;
        std::string fields;
    } firsts[] = {{"D", OrderFields("ROGUE1")}, {"1", "112=ROGUE|"}};
    for (const auto& first : firsts) {
        RawClient rogue(Port());
        ASSERT_TRUE(rogue.Connected());
        rogue.Send(first.type, 4, first.fields);
        EXPECT_EQ(rogue.Next(seconds(3)), "") << first.type;
        EXPECT_TRUE(rogue.ClosedWithin(seconds(5))) << first.type;
    }
    EXPECT_TRUE(Host().Logs("The first message from 127.0.0.1:")) << rig_->Story();
    // The session goes on from where the client left it; the rogue order never went out.
    auto second = OrderClient("second", 1, "B");
    ExpectClean(*second);
    EXPECT_FALSE(Has(second->Output(), "ROGUE1"));
    EXPECT_EQ(AtExchange("ROGUE1"), 0);
    EXPECT_EQ(AtExchange("B1"), 1);
}

struct RefusedLogonCase {
    const char* name;
    bool gateway_away;  // refused by the trader for it: answered as a Logon first
    const char* reason; // in the Logout's Text
};

void PrintTo(const RefusedLogonCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedLogon : public RoadSession, public ::testing::WithParamInterface<RefusedLogonCase> {};

TEST_P(RefusedLogon, ItsLogoutReachesTheClientAndTheLineIsFreeAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    std::uint32_t seq = 1;
    if (GetParam().gateway_away) {
        EXPECT_EQ(rig_->StopPrimary(), 0);
    } else {
        // A client that starts again from 1 after a session that went to 2.
        ExpectClean(*Client("first", {"logon", "logout"}));
    }
    RawClient refused(Port());
    std::string answer = refused.LogOn(seq);
    if (GetParam().gateway_away) {
        // So that a client that missed messages asks for them before the Logout, the Logon is
        // answered, and the Logout follows the client's answer to the TestRequest.
        EXPECT_TRUE(Has(answer, "|35=A|")) << answer;
        const std::string probe = refused.NextOfType("1", seconds(30));
        ASSERT_TRUE(Has(probe, "|35=1|")) << probe << rig_->Story();
        EXPECT_TRUE(Has(probe, "|112=ZARIX|")) << probe;
        refused.Send("0", seq + 1, "112=ZARIX|");
        answer = refused.NextOfType("5", seconds(30));
    }
    EXPECT_TRUE(Has(answer, "|35=5|")) << answer;
    EXPECT_TRUE(Has(answer, GetParam().reason)) << answer;
    EXPECT_TRUE(refused.ClosedWithin(seconds(5)));
    // The next counterparty is taken at once.
    RawClient next(Port());
    ASSERT_TRUE(next.Connected());
    EXPECT_NE(next.LogOn(seq), "") << rig_->Story();
}

const RefusedLogonCase kRefusedLogons[] = {
    {"SequenceNumberTooLow", false, "Too small to recover"},
    {"GatewayUnreachable", true, "|58="},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedLogon, ::testing::ValuesIn(kRefusedLogons),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoadSession, TheLineClosesOnceTheLogoutExchangeIsOver) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    RawClient client(Port());
    const std::string logon = client.LogOn(1);
    ASSERT_TRUE(Has(logon, "|35=A|")) << logon << rig_->Story();
    client.Send("5", 2);
    const std::string logout = client.NextOfType("5");
    EXPECT_TRUE(Has(logout, "|35=5|")) << logout;
    EXPECT_TRUE(client.ClosedWithin(seconds(5)));
    // The listener is free for the next session.
    RawClient next(Port());
    EXPECT_TRUE(Has(next.LogOn(3), "|35=A|"));
}

TEST_F(RoadSession, ConnectionsThatNeverLogOnAreClosedInTime) {
    SetNumber(kRoadListener, u"LogonTimeout", 4000);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    RawClient silent(Port());
    ASSERT_TRUE(silent.Connected());
    const auto start = std::chrono::steady_clock::now();
    // A BodyLength beyond any message the listener takes is refused at once, read whole: the
    // line ends while the one that came before it still waits for its Logon.
    RawClient huge(Port());
    huge.SendRaw(mvr::test::Wire("8=FIX.4.4|9=2147483648|35=A|49=CLIENT1|"));
    EXPECT_TRUE(huge.ClosedWithin(seconds(15)));
    EXPECT_FALSE(silent.ClosedWithin(milliseconds(0)));
    EXPECT_TRUE(silent.ClosedWithin(seconds(15)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(3));
    EXPECT_TRUE(Host().Logs("No Logon from 127.0.0.1:")) << rig_->Story();
    // Neither held the port.
    RawClient next(Port());
    EXPECT_TRUE(Has(next.LogOn(1), "|35=A|"));
}

class ElsewhereLogon : public RoadSession, public ::testing::WithParamInterface<bool> {};

// A Logon addressed to another CompID is closed at once and unanswered, also right after a
// session that ended with a Logout: it never holds the line from the next client.
TEST_P(ElsewhereLogon, IsClosedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    std::uint32_t seq = 1;
    if (GetParam()) {
        RawClient first(Port());
        ASSERT_TRUE(Has(first.LogOn(seq++), "|35=A|"));
        first.Send("5", seq++);
        ASSERT_TRUE(Has(first.NextOfType("5"), "|35=5|"));
        ASSERT_TRUE(first.ClosedWithin(seconds(5)));
    }
    const auto start = std::chrono::steady_clock::now();
    RawClient stranger(Port());
    stranger.SendRaw(Fix(std::string("35=A|49=") + road::kRoadClient + "|56=ELSEWHERE|34=" +
                         std::to_string(seq) + "|52=" + UtcNow() + "|98=0|108=30|"));
    EXPECT_TRUE(stranger.ClosedWithin(seconds(3)));
    EXPECT_EQ(stranger.Next(milliseconds(100)), "");
    RawClient next(Port());
    EXPECT_TRUE(Has(next.LogOn(seq), "|35=A|")) << rig_->Story();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
}

INSTANTIATE_TEST_SUITE_P(States, ElsewhereLogon, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "AfterALogout" : "First");
                         });

// A client that keeps signing a message with the trader's own CompID has its line closed
// each time; the host's event log hears of it only a few times a minute.
TEST_F(RoadSession, AClientPosingAsTheTraderAgainAndAgainIsReportedAFewTimesAMinute) {
    constexpr int kRepeats = 8;
    constexpr int kReportsAMinute = 3;
    ASSERT_NO_FATAL_FAILURE(StartHost());
    std::uint32_t seq = 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i) {
        RawClient client(Port());
        ASSERT_TRUE(Has(client.LogOn(seq++), "|35=A|")) << i << rig_->Story();
        // Never handed on: its number is the next Logon's.
        client.SendRaw(Fix(std::string("35=0|49=") + road::kRoadTrader +
                           "|56=" + road::kRoadTrader + "|34=" + std::to_string(seq) +
                           "|52=" + UtcNow() + "|"));
        ASSERT_TRUE(client.ClosedWithin(seconds(5))) << i;
    }
    const std::string events = Host().EventLogText();
    const std::string report = "message refused";
    int reports = 0;
    for (auto at = events.find(report); at != std::string::npos; at = events.find(report, at + 1))
        ++reports;
    EXPECT_GE(reports, 1) << events;
    EXPECT_LE(reports, ReportsAllowedSince(start, kReportsAMinute)) << events;
}

class ReadyAtStart : public RoadSession, public ::testing::WithParamInterface<int> {};

// A scheduler whose state poll never comes while the test runs: the trader's INIT has opened
// the port by the time the host says it has started, and the client's first Logon is
// answered, without a poll to start anything.
TEST_P(ReadyAtStart, ThePortIsOpenWhenTheHostHasStarted) {
    SetNumber(kRoadScheduler, u"Timeout", 3'600'000);
    SetNumber(kRoadScheduler, u"ZeroLatency", static_cast<DWORD>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(StartHost());
    EXPECT_TRUE(Peer::Connect(Port()).Connected());
    auto client = Client("client", {"logon", "logout"});
    ExpectClean(*client);
    const std::string out = client->Output();
    std::size_t logons_sent = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        logons_sent += line.rfind("OUT ", 0) == 0 && Has(line, "|35=A|");
    EXPECT_EQ(logons_sent, 1u) << out;
}

INSTANTIATE_TEST_SUITE_P(Routing, ReadyAtStart, ::testing::Values(1, 0), [](const auto& info) {
    return std::string(info.param ? "Direct" : "Queued");
});

// A client that has logged on and ordered once (MsgSeqNum 2): the trader expects 3.
class LoggedOnRaw : public RoadSession {
protected:
    void LogOnAndOrder(const std::string& id) {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        client_ = std::make_unique<RawClient>(Port());
        const std::string logon = client_->LogOn(1);
        ASSERT_TRUE(Has(logon, "|35=A|")) << logon << rig_->Story();
        client_->Send("D", 2, OrderFields(id));
        const std::string report = client_->NextOfType("8");
        ASSERT_TRUE(Has(report, "|11=" + id + "|")) << report << rig_->Story();
    }
    std::unique_ptr<RawClient> client_;
};

TEST_F(LoggedOnRaw, AGapFillAboveTheExpectedNumberAsksForTheGapFirst) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("G1"));
    RawClient& client = *client_;
    // Numbers 3 to 6 never arrived; the gap fill at 7 shows the gap.
    client.Send("4", 7, "123=Y|36=20|");
    const std::string resend = client.NextOfType("2", seconds(10));
    EXPECT_TRUE(Has(resend, "|7=3|")) << resend;
    EXPECT_TRUE(Has(resend, "|16=0|")) << resend;
    // The gap is still open: number 3 is taken.
    client.Send("D", 3, OrderFields("G2"));
    const std::string answer = client.Next();
    EXPECT_TRUE(Has(answer, "|35=8|") && Has(answer, "|11=G2|")) << answer;
}

TEST_F(LoggedOnRaw, AMessageSentAgainBelowTheExpectedNumberIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("P1"));
    RawClient& client = *client_;
    client.Send("D", 2, "43=Y|122=" + UtcNow() + "|" + OrderFields("P1"));
    EXPECT_EQ(client.Next(seconds(2)), "");
    // Without PossDupFlag it is refused as too small.
    client.Send("D", 2, OrderFields("P1"));
    const std::string reject = client.Next(seconds(10));
    EXPECT_TRUE(Has(reject, "|35=3|")) << reject;
    EXPECT_TRUE(Has(reject, "Too small to recover")) << reject;
    EXPECT_EQ(AtExchange("P1"), 1);
}

struct SkippingLogonCase {
    const char* name;
    DWORD send_resend_on_logon;
};

void PrintTo(const SkippingLogonCase& c, std::ostream* out) {
    *out << c.name;
}

class SkippingLogon : public RoadSession,
                      public ::testing::WithParamInterface<SkippingLogonCase> {};

// A Logon at 5 when the trader expects 1: numbers 1 to 4 are asked for again, or, when the
// setting says not to, reported as an error.
TEST_P(SkippingLogon, TheSkippedNumbersAreAskedForOrReported) {
    SetNumber(kRoadTrader, u"SendResendOnLogon", GetParam().send_resend_on_logon);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    RawClient client(Port());
    ASSERT_TRUE(Has(client.LogOn(5), "|35=A|"));
    const std::string resend = client.NextOfType("2", seconds(3));
    if (GetParam().send_resend_on_logon) {
        EXPECT_TRUE(Has(resend, "|7=1|")) << resend;
    } else {
        EXPECT_EQ(resend, "");
        EXPECT_TRUE(Host().Logs("messages 1 to 4 are not asked for again")) << rig_->Story();
    }
}

const SkippingLogonCase kSkippingLogons[] = {{"AskedFor", 1}, {"Reported", 0}};

INSTANTIATE_TEST_SUITE_P(Cases, SkippingLogon, ::testing::ValuesIn(kSkippingLogons),
                         [](const auto& info) { return std::string(info.param.name); });

// What a resend carries in its header.
std::string SentAgain() {
    return "43=Y|122=" + UtcNow() + "|";
}

struct LostOrderCase {
    const char* name;
    bool marked; // sent again with PossDupFlag Y
};

void PrintTo(const LostOrderCase& c, std::ostream* out) {
    *out << c.name;
}

class LostWithTheLine : public RoadSession, public ::testing::WithParamInterface<LostOrderCase> {};

// An order whose line closed under it (its CheckSum damaged) is asked for by the next Logon,
// which is above the expected number, and taken once when sent again, marked as a resend or
// not. The Logon's own number is taken after it: the gap fill that covers it is a
// duplicate, and the next order follows on.
TEST_P(LostWithTheLine, IsAskedForAndTakenOnceWhenSentAgain) {
    SetNumber(kRoadTrader, u"SendResendOnLogon", 1);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const std::string id = std::string(GetParam().name).substr(0, 6) + "2";
    const std::string next = std::string(GetParam().name).substr(0, 6) + "4";
    {
        RawClient first(Port());
        ASSERT_TRUE(Has(first.LogOn(1), "|35=A|"));
        std::string damaged = RawClient::Text("D", 2, OrderFields(id));
        char& digit = damaged[damaged.size() - 2];
        digit = digit == '0' ? '1' : '0';
        first.SendRaw(damaged);
        ASSERT_TRUE(first.ClosedWithin(seconds(5)));
    }
    RawClient client(Port());
    ASSERT_TRUE(Has(client.LogOn(3), "|35=A|"));
    const std::string resend = client.NextOfType("2", seconds(10));
    ASSERT_TRUE(Has(resend, "|7=2|") && Has(resend, "|16=0|")) << resend;
    client.Send("D", 2, (GetParam().marked ? SentAgain() : "") + OrderFields(id));
    const std::string report = client.Next();
    EXPECT_TRUE(Has(report, "|35=8|") && Has(report, "|11=" + id + "|")) << report << rig_->Story();
    client.Send("4", 3, SentAgain() + "123=Y|36=4|");
    client.Send("D", 2, SentAgain() + OrderFields(id));
    client.Send("D", 4, OrderFields(next));
    const std::string after = client.Next();
    EXPECT_TRUE(Has(after, "|35=8|") && Has(after, "|11=" + next + "|")) << after;
    EXPECT_EQ(AtExchange(id), 1);
    EXPECT_EQ(AtExchange(next), 1);
}

const LostOrderCase kLostOrders[] = {{"Marked", true}, {"Unmarked", false}};

INSTANTIATE_TEST_SUITE_P(Cases, LostWithTheLine, ::testing::ValuesIn(kLostOrders),
                         [](const auto& info) { return std::string(info.param.name); });

// A ResendRequest above the expected number is answered and asks for the numbers it
// skipped; those are taken when sent again, then its own number.
TEST_F(LoggedOnRaw, AResendRequestAboveTheExpectedNumberLeavesItsGapToBeFilled) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("Q2"));
    RawClient& client = *client_;
    client.Send("2", 6, "7=1|16=0|");
    const std::string resend = client.NextWith("|35=2|", seconds(10));
    ASSERT_TRUE(Has(resend, "|7=3|") && Has(resend, "|16=0|")) << resend;
    for (int n = 3; n <= 5; ++n) {
        const std::string id = "Q" + std::to_string(n);
        client.Send("D", static_cast<std::uint32_t>(n), SentAgain() + OrderFields(id));
        const std::string report = client.NextWith("|11=" + id + "|", seconds(10));
        EXPECT_TRUE(Has(report, "|35=8|")) << id << ": " << report << rig_->Story();
    }
    client.Send("4", 6, SentAgain() + "123=Y|36=7|");
    client.Send("5", 7);
    const std::string logout = client.Next(seconds(10));
    EXPECT_TRUE(Has(logout, "|35=5|")) << logout;
    for (const char* id : {"Q3", "Q4", "Q5"})
        EXPECT_EQ(AtExchange(id), 1) << id;
}

// A message signed by another SenderCompID gets a Reject for the CompID, then a Logout, and
// the line closes; the order goes nowhere. One signed with the trader's own CompID is not
// even handed on: the line closes at once.
TEST_F(LoggedOnRaw, AMessageFromAnotherSenderIsRejectedAndTheSessionEnds) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("W1"));
    RawClient& client = *client_;
    client.SendRaw(Fix("35=D|49=OTHER|56=" + std::string(road::kRoadTrader) +
                       "|34=3|52=" + UtcNow() + "|" + OrderFields("W2")));
    const std::string reject = client.Next(seconds(10));
    EXPECT_TRUE(Has(reject, "|35=3|") && Has(reject, "|45=3|") && Has(reject, "|371=49|") &&
                Has(reject, "|373=9|"))
        << reject << rig_->Story();
    const std::string logout = client.Next(seconds(10));
    EXPECT_TRUE(Has(logout, "|35=5|")) << logout;
    client.Send("5", 4);
    EXPECT_TRUE(client.ClosedWithin(seconds(5)));
    EXPECT_EQ(AtExchange("W2"), 0);
    // The trader's own CompID as sender.
    RawClient poser(Port());
    const std::string poser_logon = poser.LogOn(5);
    ASSERT_TRUE(Has(poser_logon, "|35=A|")) << poser_logon << rig_->Story();
    poser.SendRaw(Fix("35=D|49=" + std::string(road::kRoadTrader) +
                      "|56=" + std::string(road::kRoadTrader) + "|34=6|52=" + UtcNow() + "|" +
                      OrderFields("W3")));
    EXPECT_TRUE(poser.ClosedWithin(seconds(5)));
    EXPECT_EQ(AtExchange("W3"), 0);
}

// Values the exchange's layout would cut: each such message is refused with a Reject naming
// the tag and goes no further. Two ClOrdIDs that differ only past the layout's 16 characters
// would otherwise reach the exchange as one order.
TEST_F(LoggedOnRaw, AValueTheExchangeLayoutWouldCutIsRefused) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("K1"));
    RawClient& client = *client_;
    const std::string long_id = "ABCDEFGHIJKLMNOPQRST";
    const struct {
        const char* type;
        std::string fields;
        const char* tag;
    } cases[] = {
        {"D", OrderFields(long_id), "11"},
        {"D", OrderFields("ABCDEFGHIJKLMNOPQRSU"), "11"},
        {"F",
         "41=" + long_id + "|37=1234|11=K2|55=ALPHA|48=ALPHA|22=8|207=ABCD|54=1|60=" + UtcNow() +
             "|38=100|453=2|448=M001|447=D|452=1|448=TRD01|447=D|452=36|",
         "41"},
        // The member's id (party role 1) has four characters in the layout.
        {"D",
         "11=K3|1=ACC|55=ALPHA|48=ALPHA|22=8|207=ABCD|54=1|60=" + UtcNow() +
             "|38=100|40=7|44=12.5|453=2|448=M0011|447=D|452=1|448=TRD01|447=D|452=36|",
         "448"},
        {"D", "58=" + std::string(26, 'n') + "|" + OrderFields("K4"), "58"},
    };
    std::uint32_t seq = 3;
    for (const auto& c : cases) {
        client.Send(c.type, seq, c.fields);
        const std::string reject = client.Next(seconds(10));
        EXPECT_TRUE(Has(reject, "|35=3|") && Has(reject, "|45=" + std::to_string(seq) + "|") &&
                    Has(reject, std::string("|371=") + c.tag + "|") && Has(reject, "|373=5|"))
            << c.tag << ": " << reject << rig_->Story();
        ++seq;
    }
    // The session goes on.
    client.Send("D", seq, OrderFields("K5"));
    const std::string report = client.Next(seconds(10));
    EXPECT_TRUE(Has(report, "|35=8|") && Has(report, "|11=K5|")) << report;
    for (const char* id : {"ABCDEFGHIJKLMNOP", "K2", "K3", "K4"})
        EXPECT_EQ(AtExchange(id), 0) << id;
}

// The value of `tag` in a message written with '|' for SOH; empty when it has none.
std::string ValueOf(const std::string& message, int tag) {
    const std::string key = "|" + std::to_string(tag) + "=";
    const std::size_t at = message.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + key.size();
    return message.substr(from, message.find('|', from) - from);
}

// A well-formed message whose MsgType names no kind is answered with a Reject for an
// invalid MsgType, numbered in the trader's session; it takes its number, and the session
// goes on.
TEST_F(LoggedOnRaw, AMessageOfAnUnknownMsgTypeIsRejectedAndTheSessionGoesOn) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("U1"));
    RawClient& client = *client_;
    std::uint32_t seq = 3;
    long last_out = 0;
    for (const char* type : {"AZ", "DX", "U", "U1", "Y", "n", "+", "UAB"}) {
        client.Send(type, seq, "58=what|");
        const std::string reject = client.Next(seconds(10));
        EXPECT_TRUE(Has(reject, "|35=3|") && Has(reject, "|45=" + std::to_string(seq) + "|") &&
                    Has(reject, "|371=35|") && Has(reject, "|373=11|"))
            << type << ": " << reject << rig_->Story();
        const long out = std::atol(ValueOf(reject, 34).c_str());
        if (last_out != 0) {
            EXPECT_EQ(out, last_out + 1) << type << ": " << reject;
        }
        last_out = out;
        ++seq;
    }
    // Each took its number: the next order is in order and nothing is asked for again.
    client.Send("D", seq, OrderFields("U2"));
    const std::string report = client.Next(seconds(10));
    EXPECT_TRUE(Has(report, "|35=8|") && Has(report, "|11=U2|")) << report << rig_->Story();
    EXPECT_EQ(AtExchange("U2"), 1);
}

// A MsgType of no kind in a text that is malformed in another way too, or an empty MsgType:
// the line closes unanswered, as for any malformed message,
// and the number stays free for the next Logon.
TEST_F(RoadSession, AMalformedMessageOfAnUnknownMsgTypeClosesTheLine) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const auto bad_sum = [](std::uint32_t seq) {
        std::string text = RawClient::Text("AZ", seq, "58=what|");
        char& digit = text[text.size() - 2];
        digit = digit == '0' ? '1' : '0';
        return text;
    };
    const struct {
        const char* name;
        std::function<std::string(std::uint32_t)> text;
    } cases[] = {
        {"CheckSumWrong", bad_sum},
        {"MsgTypeEmpty", [](std::uint32_t seq) { return RawClient::Text("", seq, "58=what|"); }},
    };
    std::uint32_t seq = 1;
    for (const auto& c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(Has(client.LogOn(seq), "|35=A|")) << c.name << rig_->Story();
        client.SendRaw(c.text(seq + 1));
        EXPECT_TRUE(client.ClosedWithin(seconds(5))) << c.name;
        EXPECT_EQ(client.Next(milliseconds(100)), "") << c.name;
        ++seq;
    }
    RawClient next(Port());
    const std::string logon = next.LogOn(seq);
    EXPECT_TRUE(Has(logon, "|35=A|")) << logon << rig_->Story();
    EXPECT_EQ(next.NextOfType("2", seconds(2)), "");
}

// A gap fill sent again whose own number is long past still counts for a NewSeqNo beyond the
// expected number: the client's numbers go on from there, and nothing it covers is asked for.
TEST_F(LoggedOnRaw, AGapFillSentAgainBelowTheExpectedNumberCountsForItsNewSeqNo) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("F2"));
    RawClient& client = *client_;
    client.Send("4", 1, SentAgain() + "123=Y|36=20|");
    client.Send("D", 20, OrderFields("F3"));
    const std::string answer = client.Next(seconds(10));
    EXPECT_TRUE(Has(answer, "|35=8|") && Has(answer, "|11=F3|")) << answer;
    EXPECT_EQ(AtExchange("F3"), 1);
}

// What a client keeps sending that the trader refuses: each one is answered, but the host's
// event log hears of each kind of refusal only a few times a minute, however often it comes.
struct RepeatedRefusal {
    const char* name;
    const char* report; // what the host's event log says of one
    const char* answer; // the MsgType the trader answers each with (only the first, when the
                        // answer is a ResendRequest, for which one for the gap is enough)
    bool takes_number;  // a refused message takes its number
    // The message numbered `seq` when the trader expects `expected`.
    std::string (*message)(std::uint32_t seq, std::uint32_t expected);

    friend void PrintTo(const RepeatedRefusal& f, std::ostream* os) { *os << f.name; }
};

std::string HeartbeatAt(std::uint32_t seq, std::uint32_t) {
    return RawClient::Text("0", seq);
}

const RepeatedRefusal kRepeatedRefusals[] = {
    {"AboveTheExpectedNumber", "MsgSeqNo is bigger than expected", "2", false,
     [](std::uint32_t, std::uint32_t expected) { return HeartbeatAt(expected + 1, expected); }},
    {"BelowTheExpectedNumber", "MsgSeqNo is less than expected", "3", false,
     [](std::uint32_t, std::uint32_t) { return HeartbeatAt(1, 0); }},
    {"FarBeyondTheExpectedNumber", "Sequence number out of range", "3", false,
     [](std::uint32_t, std::uint32_t expected) {
         return HeartbeatAt(expected + 200000, expected);
     }},
    {"ToAnotherTarget", "Invalid value in <TargetCompID>", "3", true,
     [](std::uint32_t seq, std::uint32_t) {
         return Fix("35=0|49=" + std::string(road::kRoadClient) +
                    "|56=ELSEWHERE|34=" + std::to_string(seq) + "|52=" + UtcNow() + "|");
     }},
    {"ADuplicateClOrdID", "Duplicate ClOrdID", "3", true,
     [](std::uint32_t seq, std::uint32_t) { return RawClient::Text("D", seq, OrderFields("R1")); }},
};

class FloodingClient : public LoggedOnRaw, public ::testing::WithParamInterface<RepeatedRefusal> {};

TEST_P(FloodingClient, IsAnsweredEachTimeAndReportedAFewTimesAMinute) {
    constexpr int kRepeats = 12;
    constexpr int kReportsAMinute = 3;
    const RepeatedRefusal& f = GetParam();
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("R1"));
    RawClient& client = *client_;
    const bool answered_once = std::string_view(f.answer) == "2";
    std::uint32_t seq = 3;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRepeats; ++i) {
        client.SendRaw(f.message(seq, 3));
        if (i == 0 || !answered_once) {
            const std::string answer = client.NextOfType(f.answer, seconds(10));
            ASSERT_FALSE(answer.empty()) << i << rig_->Story();
        }
        if (f.takes_number)
            ++seq;
    }
    // The session goes on, and nothing more answered what needed one answer.
    client.Send("1", f.takes_number ? seq : 3, "112=AFTER|");
    int more = 0;
    std::string answer;
    while (!(answer = client.Next(seconds(10))).empty() && !Has(answer, "|112=AFTER|"))
        more += Has(answer, std::string("|35=") + f.answer + "|") ? 1 : 0;
    EXPECT_TRUE(Has(answer, "|112=AFTER|")) << rig_->Story();
    if (answered_once) {
        EXPECT_EQ(more, 0) << rig_->Story();
    }
    const std::string events = Host().EventLogText();
    int reports = 0;
    for (auto at = events.find(f.report); at != std::string::npos;
         at = events.find(f.report, at + 1))
        ++reports;
    EXPECT_GE(reports, 1) << events;
    EXPECT_LE(reports, ReportsAllowedSince(start, kReportsAMinute)) << events;
}

INSTANTIATE_TEST_SUITE_P(Refusals, FloodingClient, ::testing::ValuesIn(kRepeatedRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A tag sent without a value is refused as FIX 4.4 says (SessionRejectReason 4, naming the
// tag), whatever the tag, and the message takes its number.
TEST_F(LoggedOnRaw, ATagWithoutAValueIsRejectedAsSuch) {
    ASSERT_NO_FATAL_FAILURE(LogOnAndOrder("V1"));
    RawClient& client = *client_;
    const struct {
        std::string message;
        const char* tag;
    } cases[] = {
        {Fix("35=0|49=" + std::string(road::kRoadClient) + "|56=|34=3|52=" + UtcNow() + "|"), "56"},
        {RawClient::Text("D", 4, "58=|" + OrderFields("V2")), "58"},
    };
    std::uint32_t seq = 3;
    for (const auto& c : cases) {
        client.SendRaw(c.message);
        const std::string reject = client.NextOfType("3", seconds(10));
        EXPECT_TRUE(Has(reject, "|45=" + std::to_string(seq) + "|") &&
                    Has(reject, std::string("|371=") + c.tag + "|") && Has(reject, "|373=4|"))
            << c.tag << ": " << reject << rig_->Story();
        ++seq;
    }
    EXPECT_EQ(AtExchange("V2"), 0);
    client.Send("D", seq, OrderFields("V3"));
    const std::string report = client.NextOfType("8", seconds(10));
    EXPECT_TRUE(Has(report, "|11=V3|")) << report << rig_->Story();
}

} // namespace
} // namespace mvr::listeners::test
