// The client interface classes served by a gateway process over the remote-object layer,
// called from this process as a broker, an administrator or an intruder would.
#include "tests/gateway/service/broker/gateway_fixture.h"

#include "gateway/service/clients/query_turns.h"
#include "interfaces/gateway_errors.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/gateway/service/broker/recording_service.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace mvr4::server::test {
namespace {

using mvr::Bstr;

// Domain and user name joined with "/", the caller identity as it appears in security descriptions
// and alerts.
std::string Identity(const std::string& domain) {
    return domain + "/" + UserName();
}

// The label this machine's gateway trader would register under, on each endpoint.
std::string OwnLabel(Endpoint endpoint) {
    // Over TLS the calling machine is known as client.test. On other endpoints it is known by its
    // short name, and "_sched" turns either into a label.
    return endpoint == Endpoint::tls ? "client.test_sched" : ShortMachineName() + "_sched";
}

// getline yields nothing after a final separator, so "a;b;" splits into two parts and an empty
// text into none.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

// Sends one order with the third argument fixed at 41. The message id is copied out only when the
// caller asks for it.
HRESULT Send(IBrokerKOV& broker, SHORT connection, const std::u16string& text,
             ULONG* id = nullptr) {
    ULONG msg = 0;
    ULONG ref = 0;
    ULONGLONG sent = 0;
    const Bstr order(text);
    const HRESULT hr = broker.NewMessage(connection, order.Get(), 41, &msg, &ref, &sent);
    if (id)
        *id = msg;
    return hr;
}

class EndpointTest : public GatewayTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(EndpointTest, ABrokerRegistersSendsAnOrderAndGetsTheAnswerThroughItsCallback) {
    ConfigureClients(GetParam());
    StartGateway(GetParam());
    auto broker = Broker();
    ASSERT_TRUE(broker);
    auto sink = ClientSink::Create();
    SHORT id = -1;
    ASSERT_EQ(RegisterBroker(*broker, OwnLabel(GetParam()), sink.Get(), &id), S_OK)
        << TakeError().description;
    // The label gets a different user letter on each endpoint: '5' for TLS and '2' otherwise.
    const char expected = GetParam() == Endpoint::tls ? '5' : '2';
    EXPECT_EQ(id, expected);
    // The recorder line names the label, the letter, the caller as user[domain], and a second user
    // named Real User of REALDOM.
    EXPECT_TRUE(AwaitRecorded("register broker " + OwnLabel(GetParam()) + " " + expected + " " +
                              UserName() + "[" + domain_ + "] Real User[REALDOM]"));

    ULONG msg = 0;
    ULONG ref = 0;
    ULONGLONG sent = 0;
    const Bstr order(u"MB order 1");
    ASSERT_EQ(broker->NewMessage(0, order.Get(), 41, &msg, &ref, &sent), S_OK)
        << TakeError().description;
    // The message id comes back with its top bit set: 100 | 0x80000000 is 0x80000064.
    EXPECT_EQ(msg, 100u | 0x80000000u);
    EXPECT_EQ(ref, 1100u);
    EXPECT_EQ(sent, 42u);
    EXPECT_TRUE(AwaitRecorded(std::string("send 0 ") + expected + " MB order 1"));
    // The answer to the order reaches the broker's own sink on connection 0, with message number
    // 100.
    EXPECT_TRUE(sink->Await("ctci 0 TB order 1 100"));
    EXPECT_EQ(broker->Unregister(), S_OK);
}

TEST_P(EndpointTest, TheMachineAClientNamesMustBeTheMachineItCallsFrom) {
    ConfigureClients(GetParam());
    StartGateway(GetParam());
    const bool tls = GetParam() == Endpoint::tls;
    // The machine that counts as this caller's own, and the one that counts as foreign, swap
    // between the two endpoints.
    const std::string own = tls ? "client.test" : ShortMachineName();
    const std::string foreign = tls ? ShortMachineName() : "client.test";
    struct Case {
        std::string label;
        bool accepted;
    };
    const std::vector<Case> cases{
        {own, true},
        {OwnLabel(GetParam()), true},
        {foreign, false},              // configured, but the call is not from there
        {foreign + "_sched", false},   // a label of that machine
        {"elsewhere.test", false},     // configured, reachable only from itself
        {"nowhere.test", false},       // not configured
        {own + "_nosuchlabel", false}, // not configured, though from the right machine
        {"", false},
    };
    // Counts every refused registration, for comparison with the number of alerts at the end.
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        auto broker = Broker();
        ASSERT_TRUE(broker);
        // Each case uses a new broker object, so an accepted registration cannot affect the next
        // case.
        const HRESULT hr = RegisterBroker(*broker, c.label, ClientSink::Create().Get());
        if (c.accepted) {
            EXPECT_EQ(hr, S_OK) << c.label << ": " << TakeError().description;
            continue;
        }
        ++refusals;
        EXPECT_EQ(hr, KOV_E_MACHINE_NOT_VALID) << c.label;
        const ErrorText error = TakeError();
        EXPECT_EQ(error.source, "KOV_Service.Broker.1");
        EXPECT_EQ(error.iid, IBrokerKOV::iid);
        // The description quotes the caller's identity followed by the label it asked for.
        EXPECT_EQ(error.description, "*S* [Security Violation] (" + Identity(domain_) + "/" +
                                         c.label + ") does NOT belong in valid machines group.");
    }
    // The administrator's registration follows the same rule.
    auto admin = Admin();
    ASSERT_TRUE(admin);
    // The administrator is refused for the foreign machine and accepted for its own, and the one
    // refusal joins the count.
    EXPECT_EQ(RegisterAdmin(*admin, foreign, ClientSink::Create().Get()), KOV_E_MACHINE_NOT_VALID);
    EXPECT_EQ(RegisterAdmin(*admin, own, ClientSink::Create().Get()), S_OK);
    ++refusals;

    const std::string alert =
        "THE SYSTEM IS UNDER ATTACK (Unauthorized machine.)- Hacker: [" + Identity(domain_) + "]";
    // Every refusal raises its own ALERT entry, while the ERROR copies of that alert are throttled
    // to between one and three.
    EXPECT_EQ(CountEvents("ALERT", alert), refusals);
    // Repeats of one alert reach the event log and the administrators a few times only.
    EXPECT_LE(CountEvents("ERROR", alert), 3u);
    EXPECT_GE(CountEvents("ERROR", alert), 1u);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointTest,
                         ::testing::Values(Endpoint::unix_socket, Endpoint::tls),
                         [](const auto& info) {
                             // Names the instances after their endpoint.
                             return info.param == Endpoint::tls ? "Tls" : "UnixSocket";
                         });

TEST_F(GatewayTest, AnUnencryptedCallIsRefusedAndRaisesNoAlert) {
    ConfigureClients(Endpoint::plain);
    StartGateway(Endpoint::plain);
    auto broker = Broker();
    ASSERT_TRUE(broker);
    // Broker and Admin refuse the unencrypted call with the same code but different descriptions.
    EXPECT_EQ(RegisterBroker(*broker, ShortMachineName(), nullptr), KOV_E_NOT_ENCRYPTED);
    EXPECT_EQ(TakeError().description, "*S* Function Call is NOT encrypted.");
    auto admin = Admin();
    ASSERT_TRUE(admin);
    EXPECT_EQ(RegisterAdmin(*admin, ShortMachineName(), nullptr), KOV_E_NOT_ENCRYPTED);
    EXPECT_EQ(TakeError().description, "*S* Client Machine cannot be Validated in MVR Gateway.");
    Bstr rejected;
    EXPECT_EQ(admin->Connect(0, 0, rejected.Put()), KOV_E_NOT_ENCRYPTED);
    EXPECT_EQ(TakeError().source, "KOV_Service.Admin.1");
    // Anyone who reaches the endpoint can repeat it: it is logged a few times a minute.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(RegisterBroker(*broker, ShortMachineName(), nullptr), KOV_E_NOT_ENCRYPTED);

    // Thirteen unencrypted calls raise no ALERT, and their ERROR entry is logged only three times.
    // Nothing reaches the recorder.
    EXPECT_EQ(CountEvents("ALERT", ""), 0u);
    EXPECT_EQ(CountEvents("ERROR", "Security error! A remote invocation was NOT encrypted."), 3u);
    EXPECT_TRUE(Recorded().empty());
}

TEST_F(GatewayTest, ACallerOutsideTheGroupIsRefusedWithTheAlert) {
    ConfigureClients(Endpoint::unix_socket);
    // Only the letter case differs: still another group.
    std::string upper = PrimaryGroup();
    // toupper receives the character as unsigned char, because a negative char value is undefined
    // for it.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A group name without lowercase letters would not change when uppercased, so an "x" keeps it
    // different.
    if (upper == PrimaryGroup())
        upper += "x";
    // Brokers must belong to the altered group, and AdminGroup is emptied, so both registrations
    // fail the group check.
    SetServiceText(u"BrokerGroup", upper + "[" + domain_ + "]");
    SetServiceText(u"AdminGroup", "");
    StartGateway(Endpoint::unix_socket);

    auto broker = Broker();
    ASSERT_TRUE(broker);
    EXPECT_EQ(RegisterBroker(*broker, ShortMachineName(), nullptr), KOV_E_NOT_IN_GROUP);
    const ErrorText error = TakeError();
    EXPECT_EQ(error.source, "KOV_Service.Broker.1");
    EXPECT_EQ(error.description,
              "*S* [Security violation] (" + Identity(domain_) + ") is not on the Brokers group.");
    auto admin = Admin();
    ASSERT_TRUE(admin);
    EXPECT_EQ(RegisterAdmin(*admin, ShortMachineName(), nullptr), KOV_E_NOT_IN_GROUP);
    EXPECT_EQ(TakeError().description, "*S* Client Machine cannot be Validated in MVR Gateway.");

    const std::string hacker = ")- Hacker: [" + Identity(domain_) + "]";
    EXPECT_EQ(
        CountEvents("ALERT", "THE SYSTEM IS UNDER ATTACK (User is not in broker group" + hacker),
        1u);
    EXPECT_EQ(
        CountEvents("ALERT", "THE SYSTEM IS UNDER ATTACK (User is not in admin group" + hacker),
        1u);
    // Only the broker-group alert also appears once among the ERROR entries.
    EXPECT_EQ(CountEvents("ERROR", "THE SYSTEM IS UNDER ATTACK (User is not in broker group"), 1u);
    EXPECT_TRUE(Recorded().empty()) << "nothing reached the client book";
}

TEST_F(GatewayTest, AnOversizedMachineNameIsCutInTheDescription) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    auto broker = Broker();
    ASSERT_TRUE(broker);
    const std::string huge(100000, 'x');
    // A 100000-character machine name is refused like any unlisted machine.
    EXPECT_EQ(RegisterBroker(*broker, huge, nullptr), KOV_E_MACHINE_NOT_VALID);
    const ErrorText error = TakeError();
    EXPECT_TRUE(error.description.starts_with("*S* [Security Violation] (" + Identity(domain_)))
        << error.description.substr(0, 80);
    // The description is cut to 511 characters, and no event text exceeds 600.
    EXPECT_EQ(error.description.size(), 511u);
    for (const auto& e : Events())
        EXPECT_LE(e.text.size(), 600u);
}

TEST_F(GatewayTest, AStandbyRefusesEveryRegistrationAndEveryDisconnect) {
    ConfigureClients(Endpoint::unix_socket);
    // BackupServerMode 2 makes this start a standby.
    SetServiceNumber(u"BackupServerMode", 2);
    StartGateway(Endpoint::unix_socket);
    auto broker = Broker();
    ASSERT_TRUE(broker);
    // On a standby, a broker's registration fails the group check and raises the broker-group
    // alert.
    EXPECT_EQ(RegisterBroker(*broker, ShortMachineName(), nullptr), KOV_E_NOT_IN_GROUP);
    auto admin = Admin();
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->Disconnect(0, VARIANT_TRUE), KOV_E_ILLEGAL_STATE);
    EXPECT_EQ(TakeError().description,
              "*S* Can NOT Disconnect. Server is in BACKUP WAITING STATE.");
    EXPECT_EQ(CountEvents("ALERT", "User is not in broker group"), 1u);
}

TEST_F(GatewayTest, AfterARestartOldObjectsAnswerThatTheModuleIsDown) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    auto admin = Admin();
    auto broker = Broker();
    ASSERT_TRUE(admin && broker);
    auto sink = ClientSink::Create();
    ASSERT_EQ(RegisterAdmin(*admin, ShortMachineName(), sink.Get()), S_OK);
    ASSERT_EQ(RegisterBroker(*broker, ShortMachineName(), sink.Get()), S_OK);

    // SM011 answers "1", the gateway restarts, and the registry then holds mode 1.
    EXPECT_EQ(Command(*admin, u"SM011"), std::make_pair(S_OK, std::string("1")));
    EXPECT_TRUE(AwaitRecorded("restart"));
    EXPECT_EQ(ServiceNumber(u"BackupServerMode"), 1u);

    // Objects from before the restart belong to the old run, so each of their calls is refused as
    // illegal state.
    EXPECT_EQ(Send(*broker, 0, u"MB late"), KOV_E_ILLEGAL_STATE);
    ErrorText error = TakeError();
    EXPECT_EQ(error.source, "KOV_Service.Broker.1");
    EXPECT_EQ(error.iid, IBrokerKOV::iid);
    EXPECT_EQ(error.description, "*S* Function cannot be executed. Service Module is down.");
    EXPECT_EQ(Command(*admin, u"GM0").first, KOV_E_ILLEGAL_STATE);
    error = TakeError();
    EXPECT_EQ(error.source, "KOV_Service.Admin.1");
    EXPECT_EQ(error.iid, IAdmin::iid);
    EXPECT_EQ(error.description, "*S* Function cannot be executed. Service Module is down.");
    EXPECT_EQ(RegisterBroker(*broker, ShortMachineName(), sink.Get()), KOV_E_ILLEGAL_STATE);
    EXPECT_EQ(broker->Unregister(), KOV_E_ILLEGAL_STATE);
    EXPECT_GE(CountEvents("ERROR", "UserBook and/or Connectivity expired. Module is/going down."),
              1u);
    EXPECT_GE(CountEvents("ERROR", "UserBook expired. Module is (going) down."), 1u);
    for (const auto& e : Events()) {
        // This event carries the calling user and domain in its user field.
        if (e.text == "UserBook expired. Module is (going) down.") {
            EXPECT_EQ(e.user, UserName() + "[" + domain_ + "]") << "the event names the caller";
        }
    }
    EXPECT_GE(CountEvents("ERROR", "UserBook expired. Module is/going down."), 2u);
    // Old objects may be called without end: each text is logged a few times a minute.
    for (int i = 0; i < 10; ++i) {
        // Ten more rounds of the same three refused calls.
        EXPECT_EQ(Send(*broker, 0, u"MB late"), KOV_E_ILLEGAL_STATE);
        EXPECT_EQ(RegisterBroker(*broker, ShortMachineName(), sink.Get()), KOV_E_ILLEGAL_STATE);
        EXPECT_EQ(Command(*admin, u"GM0").first, KOV_E_ILLEGAL_STATE);
    }
    // Each of the three texts is logged exactly three times in total, however often the old
    // objects are called.
    for (const char* text :
         {"UserBook and/or Connectivity expired. Module is/going down.",
          "UserBook expired. Module is (going) down.", "UserBook expired. Module is/going down."})
        EXPECT_EQ(CountEvents("ERROR", text), 3u) << text;

    // A new object registers again and gets the same user id; the new run is a primary.
    auto fresh = Broker();
    auto fresh_admin = Admin();
    ASSERT_TRUE(fresh && fresh_admin);
    SHORT id = -1;
    // The new run gives the same machine the same user letter, and GM0 now answers with the mode
    // written before the restart.
    EXPECT_EQ(RegisterBroker(*fresh, ShortMachineName(), sink.Get(), &id), S_OK);
    EXPECT_EQ(id, '1');
    ASSERT_EQ(RegisterAdmin(*fresh_admin, ShortMachineName(), sink.Get()), S_OK);
    EXPECT_EQ(Command(*fresh_admin, u"GM0"), std::make_pair(S_OK, std::string("1")));
}

// One step of a scenario: what is called, what it answers and the description it leaves.
struct Step {
    std::string what;
    // Called once, in order, by RunSteps.
    std::function<HRESULT()> call;
    HRESULT hr;
    std::string description; // empty: not compared
};

// TakeError runs after each step, whether or not its description is compared. Codes are compared
// as hex strings so that failures print readable values.
void RunSteps(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Hex(step.call()), Hex(step.hr));
        const ErrorText error = TakeError();
        if (!step.description.empty()) {
            EXPECT_EQ(error.description, step.description);
        }
    }
}

TEST_F(GatewayTest, BrokerMethodsCheckTheirCallerInOrder) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    auto fresh = Broker();
    auto mute = Broker();
    auto broker = Broker();
    ASSERT_TRUE(fresh && mute && broker);
    auto sink = ClientSink::Create();
    const std::string me = ShortMachineName();
    const std::string not_registered = "*S* Client Machine is not Registered in MVR Gateway.";
    ULONG failed_id = 0;
    SAFEARRAY* texts = nullptr;
    SAFEARRAY* ids = nullptr;
    SAFEARRAY* created = nullptr;
    SAFEARRAY* sent = nullptr;
    // Asks connection 0 for up to count lost messages from 100 onward. Every array returned is
    // destroyed so none outlives the call.
    auto lost = [&](LONG count) {
        const HRESULT hr = broker->GetLostMessages(0, 100, count, &texts, &ids, &created, &sent);
        for (SAFEARRAY* sa : {texts, ids, created, sent})
            if (sa)
                SafeArrayDestroy(sa);
        return hr;
    };
    // The steps share state and run in order. fresh never registers, mute registers without a sink
    // and broker registers with one. Connection 1 is not configured, and numbers from 256 up
    // behave like their value less 256.
    RunSteps({
        {"order before Register", [&] { return Send(*fresh, 0, u"MB x"); }, KOV_E_NOTFOUND,
         not_registered},
        {"link test before Register", [&] { return fresh->IsConnectionOK(0); }, KOV_E_NOTFOUND,
         "*S* Communication problem (MVR -> Client)."},
        {"Unregister before Register", [&] { return fresh->Unregister(); }, KOV_E_NOTFOUND,
         not_registered},
        {"Register without a sink", [&] { return RegisterBroker(*mute, me, nullptr); }, S_OK, ""},
        {"order without a sink", [&] { return Send(*mute, 0, u"MB x"); }, KOV_E_CALLBACK_ERROR,
         "*S* Communication problem (MVR -> COMMS, MVR -> Client)."},
        {"Register with a sink", [&] { return RegisterBroker(*broker, me, sink.Get()); }, S_OK, ""},
        {"MS text on connection 0", [&] { return Send(*broker, 0, u"MS x"); }, E_POINTER,
         "*S* Incorrect parameter (TPZ message on non TPZ connection)."},
        {"MS text on connection 2", [&] { return Send(*broker, 2, u"MS x"); }, S_OK, ""},
        {"MS text on connection 258", [&] { return Send(*broker, 258, u"MS y"); }, S_OK, ""},
        {"connection 1 not configured", [&] { return broker->IsConnectionOK(1); }, KOV_E_CONNECTION,
         "*S* Communication problem (MVR -> COMMS)."},
        {"connection 3", [&] { return broker->IsConnectionOK(3); }, KOV_E_CONNECTION, ""},
        {"connection 7", [&] { return broker->IsConnectionOK(7); }, KOV_E_CONNECTION, ""},
        {"connection 256 is 0", [&] { return broker->IsConnectionOK(256); }, S_OK, ""},
        {"order to connection 1", [&] { return Send(*broker, 1, u"MB x"); }, KOV_E_CONNECTION,
         "*S* Communication problem (MVR -> COMMS, MVR -> Client)."},
        {"failed send", [&] { return Send(*broker, 0, u"FAIL now", &failed_id); },
         KOV_E_SEND_TIMEOUT, "*S* Cannot send message."},
        {"lost messages, count 0", [&] { return lost(0); }, S_OK, ""},
        {"lost messages, count 1000", [&] { return lost(1000); }, S_OK, ""},
        {"resend", [&] { return broker->SendLostMessages(0, 7); }, S_OK, ""},
        {"Unregister", [&] { return broker->Unregister(); }, S_OK, ""},
    });
    // A failed send still hands back a message id with the top bit set.
    EXPECT_NE(failed_id & 0x80000000u, 0u) << "a failed send still gives a message id";
    const auto calls = Recorded();
    const auto has = [&](const std::string& line) {
        return std::find(calls.begin(), calls.end(), line) != calls.end();
    };
    // Connection 258 reaches the recorder as connection 2, just as 256 answered like 0.
    EXPECT_TRUE(has("send 2 1 MS x"));
    EXPECT_TRUE(has("send 2 1 MS y"));
    // The MS text refused on connection 0 never reached the recorder.
    EXPECT_FALSE(has("send 0 1 MS x"));
    // The count asked for reaches the query, which answers with at most that many.
    EXPECT_TRUE(has("lost 0 1 100 0"));
    // The recorded query keeps the count of 1000 unchanged.
    EXPECT_TRUE(has("lost 0 1 100 1000"));
    // The resend asked for on connection 0 reaches the recorder with its argument 7.
    EXPECT_TRUE(has("resend 0 1 7"));
    // Unregistered, the slot is idle: the mute broker's registration was replaced.
    EXPECT_EQ(Send(*broker, 0, u"MB x"), KOV_E_NOTACTIVE);
}

TEST_F(GatewayTest, CallsOfObjectsThatNeverRegisteredCannotFloodTheReports) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    auto broker = Broker();
    auto admin = Admin();
    ASSERT_TRUE(broker && admin);
    // Thirty refused calls from objects that never registered. Each kind of ERROR entry is capped
    // at three.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(broker->IsConnectionOK(0), KOV_E_NOTFOUND);
        EXPECT_EQ(admin->IsConnectionOK(0), KOV_E_NOTFOUND);
        EXPECT_EQ(Send(*broker, 0, u"MB x"), KOV_E_NOTFOUND);
        EXPECT_EQ(TakeError().description, "*S* Client Machine is not Registered in MVR Gateway.");
    }
    EXPECT_LE(CountEvents("ERROR", "UserBook::IsConnectionOK(KOV_E_NOTFOUND)"), 3u);
    EXPECT_LE(CountEvents("ERROR", "UserBook::IsUserRegistered(KOV_E_NOTFOUND)"), 3u);
    EXPECT_GE(CountEvents("ERROR", "UserBook::IsUserRegistered(KOV_E_NOTFOUND)"), 1u);
}

TEST_F(GatewayTest, AdminMethodsDriveTheConnectionTable) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    auto mute = Admin();
    auto admin = Admin();
    ASSERT_TRUE(mute && admin);
    const std::string me = ShortMachineName();
    const std::string client_link = "*S* Communication problem (MVR -> Client).";
    const std::string busy = "*S* The server is busy with other message log queries; try again "
                             "later.";
    Bstr rejected;
    ULONG counts[4] = {};
    // Asks for the four totals of a date, or of today when given null, and writes them into
    // counts.
    auto totals = [&](const char16_t* date) {
        const Bstr text(date ? Bstr(date) : Bstr());
        return admin->CheckMessageDate(text.Get(), &counts[0], &counts[1], &counts[2], &counts[3]);
    };
    // Fetches one day's messages for a user, with a null BSTR when no date is given. All six
    // output arrays are destroyed.
    auto day = [&](const char16_t* date, SHORT user) {
        SAFEARRAY* out[6] = {};
        const Bstr text(date ? Bstr(date) : Bstr());
        const HRESULT hr = admin->GetLostMessages(text.Get(), user, &out[0], &out[1], &out[2],
                                                  &out[3], &out[4], &out[5]);
        for (SAFEARRAY* sa : out)
            if (sa)
                SafeArrayDestroy(sa);
        return hr;
    };
    // mute registers without a monitor, so its calls fail on the client link. admin then drives
    // connections, monitor levels and message-log queries. The dates 20000202 and 20000303 are the
    // days whose queries the gateway answers as busy and as ended.
    RunSteps({
        {"Register without a monitor", [&] { return RegisterAdmin(*mute, me, nullptr); }, S_OK, ""},
        {"Connect without a monitor", [&] { return mute->Connect(0, 0, rejected.Put()); },
         KOV_E_CALLBACK_ERROR, client_link},
        {"command without a monitor", [&] { return Command(*mute, u"GM0").first; },
         KOV_E_CALLBACK_ERROR, client_link},
        {"link test without a monitor", [&] { return mute->IsConnectionOK(0); },
         KOV_E_CALLBACK_ERROR, client_link},
        {"Register", [&] { return RegisterAdmin(*admin, me, ClientSink::Create().Get()); }, S_OK,
         ""},
        {"Connect, time-out 0", [&] { return admin->Connect(0, 0, rejected.Put()); }, S_OK, ""},
        {"Connect, time-out 5000", [&] { return admin->Connect(2, 5000, rejected.Put()); }, S_OK,
         ""},
        {"Connect an unconfigured connection", [&] { return admin->Connect(1, 0, rejected.Put()); },
         KOV_E_BAD_ARGUMENT, "Unknown Error"},
        {"Disconnect, forced", [&] { return admin->Disconnect(2, VARIANT_TRUE); }, S_OK, ""},
        {"monitor level of all", [&] { return admin->SetMonitorLevel(3, 2); }, S_OK, ""},
        {"monitor level of 4", [&] { return admin->SetMonitorLevel(4, 2); }, KOV_E_BAD_ARGUMENT,
         "*S* Can NOT set Monitor Level"},
        {"totals of a malformed date", [&] { return totals(u"2017110x"); }, E_POINTER,
         "*S* Illegal parameter (date does not have the correct format)."},
        // The gateway's own reasons reach the client in place of the operation's text.
        {"totals while the server is busy with other queries", [&] { return totals(u"20000202"); },
         QueryTurns::kBusy, busy},
        {"messages while the server is busy with other queries",
         [&] { return day(u"20000202", 'A'); }, QueryTurns::kBusy, busy},
        {"messages of a query the end of the run ended", [&] { return day(u"20000303", 'A'); },
         QueryTurns::kEnded,
         "*S* The message log query was ended: the Service Module is going down."},
        {"totals of a day", [&] { return totals(u"20171107"); }, S_OK, ""},
        {"totals of today", [&] { return totals(nullptr); }, S_OK, ""},
        {"totals of a day without log", [&] { return totals(u"20000101"); }, E_INVALIDARG,
         "*S* Wrong Date. No file exists for the specified date."},
        {"messages of user 0", [&] { return day(nullptr, 0); }, S_OK, ""},
        {"messages of user -5", [&] { return day(u"", -5); }, S_OK, ""},
        {"messages of user A", [&] { return day(u"20171107", 'A'); }, S_OK, ""},
        {"messages of user 123", [&] { return day(nullptr, 123); }, E_INVALIDARG,
         "*S* Illegal parameter (wrong value for user id)."},
        {"messages of a malformed date", [&] { return day(u"20171341", 'A'); }, E_POINTER, ""},
        {"link test of connection 1", [&] { return admin->IsConnectionOK(1); }, KOV_E_CONNECTION,
         "*S* Communication problem (MVR -> COMMS)."},
        {"link test of connection 0", [&] { return admin->IsConnectionOK(0); }, S_OK, ""},
        {"Unregister", [&] { return admin->Unregister(); }, S_OK, ""},
        {"Connect after Unregister", [&] { return admin->Connect(0, 0, rejected.Put()); },
         KOV_E_NOTACTIVE, "*S* Client Machine is not Registered in MVR Gateway."},
    });
    // No rejected text came back from the Connect calls.
    EXPECT_TRUE(rejected.IsNull() || rejected.Length() == 0);
    // The second total, counts[1], reads 3 once the steps are done.
    EXPECT_EQ(counts[1], 3u);
    const auto calls = Recorded();
    // Time-out 0 is recorded as -1, and connection 1 still reaches the recorder, although Connect
    // refused it as a bad argument. A null or empty date is recorded as [], and users 0 and -5
    // both as ?.
    for (const std::string line :
         {"connect 0 -1", "connect 2 5000", "connect 1 -1", "disconnect 2 force", "monitor 3 2",
          "totals [20171107]", "totals []", "daylog [] ?", "daylog [20171107] A"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line;
    // Both the null-date request for user 0 and the empty-date request for user -5 were recorded
    // with the same line.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "daylog [] ?"), 2);
}

// Before each test, the administrator and a broker register from this machine, both with the
// shared sink.
class AdminCommandTest : public GatewayTest {
protected:
    void SetUp() override {
        ConfigureClients(Endpoint::unix_socket);
        StartGateway(Endpoint::unix_socket);
        admin_ = Admin();
        broker_ = Broker();
        ASSERT_TRUE(admin_ && broker_);
        ASSERT_EQ(RegisterAdmin(*admin_, ShortMachineName(), sink_.Get()), S_OK);
        ASSERT_EQ(RegisterBroker(*broker_, ShortMachineName(), sink_.Get()), S_OK);
    }
    // Returns the command's HRESULT together with its answer text.
    std::pair<HRESULT, std::string> Run(const std::u16string& command) {
        return Command(*admin_, command);
    }

    mvr::ComPtr<IAdmin> admin_;
    mvr::ComPtr<IBrokerKOV> broker_;
    mvr::ComPtr<ClientSink> sink_ = ClientSink::Create();
};

const std::string kIllegal = "Illegal command argument. '0' or '1' is the allowable values";

TEST_F(AdminCommandTest, CommandWordsAndTheirAnswers) {
    struct Case {
        std::u16string command;
        HRESULT hr;
        std::string answer;
    };
    // Command words are case-sensitive, so lowercase and unknown words answer S_OK with "Unknown
    // command!". A missing or wrong digit is refused. GU with or without 1 reads ValidClients, and
    // BR passes the rest of the text to the clients.
    const std::vector<Case> cases{
        {u"gm0", S_OK, "Unknown command!"},
        {u"Sm010", S_OK, "Unknown command!"},
        {u"", S_OK, "Unknown command!"},
        {u"G", S_OK, "Unknown command!"},
        {u"GM", KOV_E_BAD_ARGUMENT, kIllegal},
        {u"GM2", KOV_E_BAD_ARGUMENT, kIllegal},
        {u"GM0", S_OK, "0"},
        {u"GM1", S_OK, "0"},
        {u"GU2", KOV_E_BAD_ARGUMENT, kIllegal},
        {u"GU1", S_OK, ServiceText(u"ValidClients")},
        {u"GU", S_OK, ServiceText(u"ValidClients")},
        {u"SM120", KOV_E_ILLEGAL_STATE, ""},
        {u"SM0", KOV_E_BAD_ARGUMENT, kIllegal},
        {u"SM01", KOV_E_BAD_ARGUMENT, kIllegal},
        {u"BR", S_OK, ""},
        {u"BRmarket opens", S_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mvr::text::ToUtf8(c.command));
        const auto [hr, answer] = Run(c.command);
        EXPECT_EQ(Hex(hr), Hex(c.hr));
        EXPECT_EQ(answer, c.answer);
        // Every refused command also leaves the same description in the error info.
        if (FAILED(c.hr)) {
            EXPECT_EQ(TakeError().description, "*S* Can NOT send command");
        }
    }
    // A null command is an empty one.
    mvr::Variant result;
    // A null command is answered like the empty one, as a BSTR variant.
    EXPECT_EQ(admin_->NewCommand(nullptr, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(mvr::BstrView(result.bstrVal), u"Unknown command!");

    // BR reached the sink as a kov message, with the text after BR in brackets, including the
    // empty one.
    EXPECT_TRUE(sink_->Await("kov []"));
    EXPECT_TRUE(sink_->Await("kov [market opens]"));
    EXPECT_EQ(ServiceNumber(u"BackupServerMode"), 0u) << "refused SM commands wrote nothing";
    // The refused SM120 is logged once as a wrong old mode.
    EXPECT_EQ(CountEvents("ERROR", "SetServerModeCommand(): Wrong OldMode specified"), 1u);
}

TEST_F(AdminCommandTest, GuZeroListsEverySlot) {
    const auto [hr, answer] = Run(u"GU0");
    ASSERT_EQ(hr, S_OK);
    const auto entries = Split(answer, ';');
    // GU0 lists 74 slots separated by ';'. Slots 1 and 2 hold this machine's configured entries,
    // and unused slots read ": ".
    ASSERT_EQ(entries.size(), 74u);
    EXPECT_EQ(entries[1], ShortMachineName() + ":1");
    EXPECT_EQ(entries[2], ShortMachineName() + "_sched:2");
    EXPECT_EQ(entries[0], ": ");
    EXPECT_EQ(entries[17], ": ");
    EXPECT_EQ(entries[73], ": ");
}

TEST_F(AdminCommandTest, ServerModeIsReadAndSetInTheRegistry) {
    // A mode of 7 is read by GM1 as 0, and 0 is written back to the registry.
    SetServiceNumber(u"BackupServerMode", 7);
    EXPECT_EQ(Run(u"GM1"), std::make_pair(S_OK, std::string("0")));
    EXPECT_EQ(ServiceNumber(u"BackupServerMode"), 0u);
    EXPECT_EQ(Run(u"SM010"), std::make_pair(S_OK, std::string("1")));
    EXPECT_EQ(ServiceNumber(u"BackupServerMode"), 1u);
    EXPECT_EQ(Run(u"GM0"), std::make_pair(S_OK, std::string("0"))) << "in memory until restart";
    // SM1x0 answers "0" and stores 0. No SM command here restarts the gateway.
    EXPECT_EQ(Run(u"SM1x0"), std::make_pair(S_OK, std::string("0")));
    EXPECT_EQ(ServiceNumber(u"BackupServerMode"), 0u);
    const auto calls = Recorded();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "restart"), calls.end());

    // A text value where a number is expected makes both reading and setting the mode fail with
    // ERROR_INVALID_DATA. The setting attempt is logged once.
    SetServiceText(u"BackupServerMode", "1");
    EXPECT_EQ(Run(u"GM1").first, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(Run(u"SM010").first, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(CountEvents("ERROR", "SetServerModeCommand(): Illegal or Missing <BackupServerMode>"),
              1u);
}

TEST_F(AdminCommandTest, AModeThatCannotBeWrittenIsNeitherAnsweredNorRestartedInto) {
    // A damaged registry file refuses every write (and is read as far as it goes).
    std::ofstream(dir_.Registry(), std::ios::app) << "this line is not a registry line\n";
    // A mode that cannot be written is neither answered nor restarted into.
    const auto [hr, answer] = Run(u"SM011");
    EXPECT_EQ(Hex(hr), Hex(HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)));
    EXPECT_EQ(answer, "");
    EXPECT_EQ(CountEvents("ERROR", "SetServerModeCommand(): Registry SetDWORDValue Error"), 1u);
    const auto calls = Recorded();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "restart"), calls.end());
    EXPECT_EQ(Run(u"GM0"), std::make_pair(S_OK, std::string("0"))) << "still the old run";
}

TEST_F(AdminCommandTest, SuWritesOnlyAListTheClientBookWouldLoad) {
    const std::string before = ServiceText(u"ValidClients");
    const std::string missing =
        "Wrong format of clients registry value. Missing ':' and client signature character.";
    const std::string invalid =
        "Wrong format of clients registry value. The client signature character is not valid "
        "('0'-'9', 'a'-'z', 'A'-'Z').";
    struct Case {
        std::u16string list;
        std::string refusal;
    };
    const std::vector<Case> refused{
        {u"HOST1", missing},   {u"A:1;X:", missing},
        {u"A:1;AB", missing},  {u"HOST:#", invalid},
        {u"A:1;B:z", invalid}, {u"", "Empty or missing [ValidClients] Registry value."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(mvr::text::ToUtf8(c.list));
        // A refused list is answered with S_OK and the reason as text, while the stored value
        // stays as it was.
        EXPECT_EQ(Run(u"SU" + c.list), std::make_pair(S_OK, c.refusal));
        EXPECT_EQ(ServiceText(u"ValidClients"), before);
    }
    // Each refusal writes one ERROR entry.
    EXPECT_EQ(CountEvents("ERROR", "KOV_ServiceModule::SetValidClientsCommand(): "),
              refused.size());

    // The accepted list is echoed back exactly, stored, and read by GU, while GU0 still shows the
    // clients loaded at start.
    EXPECT_EQ(Run(u"SUH:O:S:T:1;;B:a;"), std::make_pair(S_OK, std::string("H:O:S:T:1;;B:a;")));
    EXPECT_EQ(ServiceText(u"ValidClients"), "H:O:S:T:1;;B:a;");
    EXPECT_EQ(Run(u"GU"), std::make_pair(S_OK, std::string("H:O:S:T:1;;B:a;")));
    // The running book keeps its clients until the next start.
    EXPECT_EQ(Split(Run(u"GU0").second, ';')[1], ShortMachineName() + ":1");
}

TEST_F(AdminCommandTest, GuOneNeedsAStringValue) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    mvr::registry::UniqueKey owner(key);
    // Two strings separated by NULs. sizeof also counts the final terminators.
    const char16_t multi[] = u"A:1\0B:2\0";
    ASSERT_EQ(RegSetValueExW(key, u"ValidClients", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    // A REG_MULTI_SZ value and a missing value both make GU fail with KOV_E_CONFIGURATION, and
    // each is logged.
    EXPECT_EQ(Run(u"GU1").first, KOV_E_CONFIGURATION);
    ASSERT_EQ(RegDeleteValueW(key, u"ValidClients"), ERROR_SUCCESS);
    EXPECT_EQ(Run(u"GU").first, KOV_E_CONFIGURATION);
    EXPECT_EQ(CountEvents("ERROR", "GetValidClientsCommand(): Empty or missing [ValidClients]"),
              2u);
}

} // namespace
} // namespace mvr4::server::test
