// The client book against a test registry: loading `ValidClients`, the groups and the
// algorithmic clients; registration per role; the checks the client objects make.
#include "tests/gateway/service/clients/book_fixture.h"

#include "platform/text/convert.h"

#include <atomic>
#include <thread>

namespace mvr4::server::test {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

class UserBookTest : public BookFixture {};

// Both loop passes must give the same two slots. The REG_SZ form separates entries with ';' and
// skips empty entries. A slot's index is its signature character minus '0': '1' gives 1, and 'a'
// (97) gives 97 − 48 = 49.
TEST_F(UserBookTest, BothFormsOfTheClientListConfigureTheSameSlots) {
    for (const bool multi : {true, false}) {
        SCOPED_TRACE(multi ? "REG_MULTI_SZ" : "REG_SZ");
        if (multi) {
            // SetClients writes the REG_MULTI_SZ form of the list.
            SetClients({u"HOSTA:1", u"HOSTB:a"});
        } else {
            SetText(u"ValidClients", u"HOSTA:1;;HOSTB:a;");
        }
        auto& book = MakeBook();
        ASSERT_EQ(book.Initialize(), S_OK);
        EXPECT_EQ(book.Snapshot(1).machine, u"HOSTA");
        // A configured slot's id is its signature character itself, not its index.
        EXPECT_EQ(book.Snapshot(1).user_id, '1');
        EXPECT_EQ(book.Snapshot(49).machine, u"HOSTB");
        EXPECT_EQ(book.Snapshot(49).user_id, 'a');
        int configured = 0;
        // Unconfigured slots hold ' ' as their id, so counting ids other than ' ' counts
        // configured slots.
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            configured += book.Snapshot(i).user_id != ' ';
        }
        EXPECT_EQ(configured, 2);
        EXPECT_TRUE(book.IsValidClientMachine(u"HOSTA"));
        // Machine names are matched case-sensitively, and an empty name never matches.
        EXPECT_FALSE(book.IsValidClientMachine(u"hosta"));
        EXPECT_FALSE(book.IsValidClientMachine(u""));
        // Terminated before the next pass, which builds and starts a new book from the other form
        // of the list.
        book.Terminate();
    }
}

// Each bad list must make Initialize fail with its own code and report, and must leave no slot
// configured. Cases marked load_failure also expect the start's general "Illegal <ValidClients>
// format" report.
TEST_F(UserBookTest, ABadClientListStopsTheStartWithItsReason) {
    const struct {
        const char* name;
        std::u16string value; // REG_SZ; empty with `missing` for no value
        bool missing;
        HRESULT hr;
        std::u16string_view report;
        bool load_failure = false; // followed by the start's own report
    } cases[] = {
        {"missing", u"", true, HRESULT_FROM_WIN32(2),
         u"UserBook::Initialize(): Registry Open Error <0x80070002>"},
        {"empty", u"", false, KOV_E_CONFIGURATION,
         u"UserBook::Initialize(Empty or missing [ValidClients] Registry value.)"},
        {"no separator", u"HOST1", false, KOV_E_CONFIGURATION,
         u"Problem with [ValidClients] Registry value. Wrong format of clients registry value. "
         u"Missing ':'"},
        {"short", u"A:1;X:", false, KOV_E_CONFIGURATION,
         u"UserBook::Initialize(): Wrong format of clients registry value. Missing ':'", true},
        {"bad signature", u"HOST:#", false, KOV_E_CONFIGURATION,
         u"The client signature character is not valid", true},
        {"z has no slot", u"HOST:z", false, KOV_E_CONFIGURATION,
         u"The client signature character is not valid", true},
        {"too long", std::u16string(3000, u'x') + u":1", false, HRESULT_FROM_WIN32(234),
         u"Registry Open Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is deleted first, so the "missing" case really has none and no earlier case's
        // list carries over.
        RegDeleteValueW(key_.get(), u"ValidClients");
        if (!c.missing) {
            SetText(u"ValidClients", c.value);
        }
        // Reports are cleared so that WasReported only sees this case's reports.
        ClearReports();
        auto& book = MakeBook();
        EXPECT_EQ(book.Initialize(), c.hr);
        // Case "short" shows that an entry without a signature after ':' ("X:") counts as a
        // missing ':'.
        EXPECT_TRUE(WasReported(c.report));
        EXPECT_EQ(WasReported(u"UserBook::Initialize(): Illegal <ValidClients> format. Error: "),
                  c.load_failure);
        // A failed start configures nothing, not even the entries that were valid before the bad
        // one, such as "A:1" in "A:1;X:".
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            EXPECT_EQ(book.Snapshot(i).user_id, ' ');
        }
    }
}

// Three rules are checked here: a later entry for the same signature replaces the earlier one, a
// machine name may contain ':', and a machine listed under two signatures registers into the lower
// slot.
TEST_F(UserBookTest, LaterEntriesWinAndRegistrationTakesTheLowerSlot) {
    auto& book = LoadedBook({u"OLD:1", u"NEW:1", u"H:O:S:T:5", u"TWICE:B", u"TWICE:3"});
    // NEW replaces OLD at slot 1, so OLD is no longer a valid machine.
    EXPECT_EQ(book.Snapshot(1).machine, u"NEW");
    EXPECT_FALSE(book.IsValidClientMachine(u"OLD"));
    // Only the last ':' separates the signature, so "H:O:S:T:5" gives machine "H:O:S:T" in slot 5.
    EXPECT_EQ(book.Snapshot(5).machine, u"H:O:S:T");
    std::uint8_t id = 0;
    // TWICE is listed at 'B' (66 − 48 = slot 18) and at '3' (slot 3); registration takes slot 3.
    // Null caller names are accepted.
    ASSERT_EQ(book.Register(nullptr, u"TWICE", false, nullptr, nullptr, id), S_OK);
    EXPECT_EQ(id, '3');
}

// A broker and an administrator of the same machine share its slot. The slot stays active until
// both roles have left.
TEST_F(UserBookTest, RolesShareTheirMachinesSlot) {
    auto& book = LoadedBook({u"HOSTA:1", u"HOSTB:2"});
    const auto watcher = RecordingSink::Create();
    const auto broker = RecordingSink::Create();
    const auto admin = RecordingSink::Create();
    const CallerNames caller{u"trader", u"DOM", u"alice", u"CORP", {}};
    std::uint8_t id = 0;
    // The watcher registers first on HOSTB, so it receives the arrival and departure events of
    // every later registration.
    ASSERT_EQ(book.Register(&caller, u"HOSTB", true, nullptr, watcher.Get(), id), S_OK);
    EXPECT_EQ(id, '2');
    ASSERT_EQ(book.Register(&caller, u"HOSTA", false, broker.Get(), nullptr, id), S_OK);
    EXPECT_EQ(id, '1');
    ASSERT_EQ(book.Register(&caller, u"HOSTA", true, nullptr, admin.Get(), id), S_OK);
    // The registering administrator is told of its own arrival.
    ASSERT_TRUE(admin->WaitFor(1, CallType::user));
    // Arrival events carry -1.
    EXPECT_EQ(admin->Calls(CallType::user)[0].number, -1);
    auto slot = book.Snapshot(1);
    EXPECT_TRUE(slot.active && slot.broker_registered && slot.admin_registered);
    EXPECT_FALSE(slot.broker_callback_error || slot.admin_callback_error);
    EXPECT_EQ(slot.account, u"trader[DOM]");
    EXPECT_EQ(slot.declared_user, u"alice[CORP]");
    EXPECT_EQ(book.Notifications().ThreadCount(), 2u); // one per slot, not per role

    // Removing the broker leaves the slot active for its administrator, and also sets the broker's
    // callback error.
    EXPECT_EQ(book.Unregister('1', false), S_OK);
    slot = book.Snapshot(1);
    EXPECT_TRUE(slot.active);
    EXPECT_FALSE(slot.broker_registered);
    EXPECT_TRUE(slot.broker_callback_error);
    // Once the last role has gone, the slot becomes inactive and its logout time is set.
    EXPECT_EQ(book.Unregister('1', true), S_OK);
    slot = book.Snapshot(1);
    EXPECT_FALSE(slot.active);
    EXPECT_NE(slot.logout_time, 0);
    // Unknown ids and idle slots change nothing.
    EXPECT_EQ(book.Unregister('1', true), S_OK);
    // Unregister answers S_OK for an unconfigured signature and for an invalid one.
    EXPECT_EQ(book.Unregister('z', false), S_OK);
    EXPECT_EQ(book.Unregister('#', false), S_OK);

    // The watching administrator saw each of them come and go, in order.
    ASSERT_TRUE(watcher->WaitFor(5, CallType::user));
    // Five events: the watcher's own arrival, the HOSTA broker and administrator arrivals (-1
    // each), then their two departures (0 each).
    const auto events = watcher->Calls(CallType::user);
    const std::vector<std::pair<std::u16string, LONG>> expected{
        {u"HOSTB", -1}, {u"HOSTA", -1}, {u"HOSTA", -1}, {u"HOSTA", 0}, {u"HOSTA", 0}};
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].text, expected[i].first);
        EXPECT_EQ(events[i].number, expected[i].second);
    }

    // Registering without caller names records "AlgoBroker" for both the account and the declared
    // user.
    std::uint8_t algo = 0;
    ASSERT_EQ(book.Register(nullptr, u"HOSTA", false, broker.Get(), nullptr, algo), S_OK);
    EXPECT_EQ(book.Snapshot(1).account, u"AlgoBroker");
    EXPECT_EQ(book.Snapshot(1).declared_user, u"AlgoBroker");
}

// Each case checks IsUserRegistered and IsConnectionOK for one id and role. It expects the code of
// the first check that fails, and one report per failing call.
TEST_F(UserBookTest, ChecksAnswerTheFirstFailingTest) {
    auto& book = LoadedBook({u"IDLE:1", u"BROKER:2", u"ADMIN:3", u"NOSINK:4"});
    const auto sink = RecordingSink::Create();
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"BROKER", false, sink.Get(), nullptr, id), S_OK);
    ASSERT_EQ(book.Register(nullptr, u"ADMIN", true, nullptr, sink.Get(), id), S_OK);
    // NOSINK registers both roles with no callbacks. Both count as registered, but both fail the
    // connection check.
    ASSERT_EQ(book.Register(nullptr, u"NOSINK", false, nullptr, nullptr, id), S_OK);
    ASSERT_EQ(book.Register(nullptr, u"NOSINK", true, nullptr, nullptr, id), S_OK);

    const struct {
        std::uint8_t id;
        bool admin;
        HRESULT registered;
        HRESULT connection;
        std::u16string_view report; // of the connection check
    } cases[] = {
        {'z', false, KOV_E_NOTFOUND, KOV_E_NOTFOUND, u"IsConnectionOK(KOV_E_NOTFOUND)"},
        {'9', true, KOV_E_NOTFOUND, KOV_E_NOTFOUND, u"IsConnectionOK(KOV_E_NOTFOUND)"},
        {'1', false, KOV_E_NOTACTIVE, KOV_E_NOTACTIVE, u"IsConnectionOK(KOV_E_NOTACTIVE)"},
        {'2', false, S_OK, S_OK, u""},
        {'2', true, KOV_E_NOTFOUND, KOV_E_NOTFOUND, u"IsConnectionOK(Admin: KOV_E_NOTFOUND)"},
        {'3', true, S_OK, S_OK, u""},
        // A broker whose slot is active only for its administrator.
        {'3', false, KOV_E_CALLBACK_ERROR, KOV_E_CALLBACK_ERROR,
         u"IsConnectionOK(Broker: KOV_E_CALLBACK_ERROR)"},
        {'4', false, S_OK, KOV_E_CALLBACK_ERROR, u"IsConnectionOK(Broker: KOV_E_CALLBACK_ERROR)"},
        {'4', true, S_OK, KOV_E_CALLBACK_ERROR, u"IsConnectionOK(Admin: KOV_E_CALLBACK_ERROR)"},
    };
    // Reports are cleared for each case, so the count below covers only this case's two calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.id)) + (c.admin ? " admin" : " broker"));
        ClearReports();
        EXPECT_EQ(book.IsUserRegistered(c.id, c.admin), c.registered);
        EXPECT_EQ(book.IsConnectionOK(c.id, c.admin), c.connection);
        EXPECT_EQ(WasReported(c.report), !c.report.empty());
        // The two failure flags are added as bools: a case that fails both checks expects two
        // reports, and one that passes both expects none.
        EXPECT_EQ(Reports().size(), (c.registered != S_OK) + (c.connection != S_OK));
    }
}

// A client repeating a refused check cannot flood the event log and the administrators;
// the refusal itself is answered every time.
TEST_F(UserBookTest, RepeatedRefusalsAreReportedOnlyAFewTimes) {
    // Fifty rounds of two refusals make 100 refused calls. Each one returns KOV_E_NOTACTIVE, yet
    // only six reports are expected in total.
    auto& book = LoadedBook({u"IDLE:1"});
    ClearReports();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(book.IsConnectionOK('1', false), KOV_E_NOTACTIVE);
        ASSERT_EQ(book.IsUserRegistered('1', true), KOV_E_NOTACTIVE);
    }
    EXPECT_EQ(Reports().size(), 6u);
}

TEST_F(UserBookTest, GroupsAreComparedWholeAndCaseSensitive) {
    // A group name must match one of the caller's groups exactly, including case and brackets.
    SetText(u"AdminGroup", u"admins[HOST]");
    SetText(u"BrokerGroup", u"brokers[HOST]");
    auto& book = LoadedBook({u"H:1"});
    const CallerNames caller{u"u", u"d", u"", u"", {u"users[HOST]", u"brokers[HOST]"}};
    EXPECT_TRUE(book.IsUserInBrokerGroup(caller));
    EXPECT_FALSE(book.IsUserInAdminGroup(caller));
    // Neither group matches: "ADMINS[HOST]" differs in case, and "admins[HOST" lacks the closing
    // bracket.
    const CallerNames shouting{u"u", u"d", u"", u"", {u"ADMINS[HOST]", u"admins[HOST"}};
    EXPECT_FALSE(book.IsUserInAdminGroup(shouting));
    EXPECT_FALSE(book.IsUserInBrokerGroup(shouting));
}

TEST_F(UserBookTest, NoGroupConfiguredAdmitsNobody) {
    auto& book = LoadedBook({u"H:1"});
    // With no AdminGroup set, not even a caller listing an empty group name is admitted.
    EXPECT_FALSE(book.IsUserInAdminGroup(CallerNames{u"u", u"d", u"", u"", {u""}}));
}

// Loading algorithmic entries. One marked 0 is not algorithmic and is never activated. One without
// a CLSID is reported and not algorithmic. An unknown CLSID and an unparsable one are both marked
// algorithmic and active, and the factory is never called while loading.
TEST_F(UserBookTest, AlgorithmicEntries) {
    const std::u16string unknown = u"{0B2D9C4E-1111-4F3A-9C2B-5E6F7A8B9C0D}";
    const std::u16string garbage = u"not a clsid";
    // The last argument enables the entry: 0 turns it off, 1 turns it on.
    SetAlgo(u"OFF:1", &unknown, 0);
    SetAlgo(u"NOCLSID:2", nullptr, 1);
    SetAlgo(u"UNKNOWN:3", &unknown, 1);
    SetAlgo(u"GARBAGE:4", &garbage, 1);
    int factory_calls = 0;
    UserBookOptions options;
    // The factory counts its calls and always fails; the test expects it not to be called at all.
    options.algo_broker = [&](std::uint8_t, std::u16string_view, mvr::ComPtr<IAlgoBroker>&) {
        ++factory_calls;
        return E_FAIL;
    };
    auto& book = LoadedBook({u"OFF:1", u"NOCLSID:2", u"UNKNOWN:3", u"GARBAGE:4"}, options);
    EXPECT_FALSE(book.Snapshot(1).algorithmic);
    EXPECT_FALSE(book.Snapshot(1).active);
    EXPECT_FALSE(book.Snapshot(2).algorithmic);
    // This is the only report of the load: Reports().size() is expected to be 1.
    EXPECT_TRUE(WasReported(u"Problem with Algo Client [NOCLSID:2]. No CLSID exists in registry)"));
    for (const std::size_t slot : {3u, 4u}) {
        EXPECT_TRUE(book.Snapshot(slot).algorithmic) << slot;
        EXPECT_TRUE(book.Snapshot(slot).active) << slot;
    }
    EXPECT_EQ(factory_calls, 0);
    EXPECT_EQ(Reports().size(), 1u);
    // A machine that is not in the book gets KOV_E_NOTFOUND.
    EXPECT_EQ(book.InitializeAlgoService(unknown, u"NOBODY", u"x"), KOV_E_NOTFOUND);
    EXPECT_EQ(book.Terminate(), S_OK);
}

// A broker and an administrator of one machine register at the same moment: the slot
// gets one queue and one thread, and producers racing the registration see no entry or a
// whole one.
TEST_F(UserBookTest, FirstRegistrationsRaceToOneThread) {
    // Ten machines, M0 to M9, each with its digit as signature, so slot n holds machine Mn.
    std::vector<std::u16string> clients;
    for (char c = '0'; c <= '9'; ++c) {
        clients.push_back(u"M"s + char16_t(c) + u":" + char16_t(c));
    }
    auto& book = LoadedBook(clients);
    const auto sink = RecordingSink::Create();
    std::atomic<bool> stop{false};
    // The producer notifies every slot continuously, while the loop below registers both roles of
    // each machine at the same moment.
    std::thread producer([&] {
        while (!stop.load()) {
            for (char c = '0'; c <= '9'; ++c) {
                book.NotifyBrokersCTCI(static_cast<std::uint8_t>(c), 0, u"TB", 1, 2, 3);
            }
            book.NotifyAdminsError(u"noise", E_FAIL);
        }
    });
    for (char c = '0'; c <= '9'; ++c) {
        const std::u16string machine = u"M"s + char16_t(c);
        std::uint8_t broker_id = 0;
        std::uint8_t admin_id = 0;
        // Both threads capture machine and the ids by reference; they are joined before those
        // variables leave scope at the end of the iteration.
        std::thread broker(
            [&] { book.Register(nullptr, machine, false, sink.Get(), nullptr, broker_id); });
        std::thread admin(
            [&] { book.Register(nullptr, machine, true, nullptr, sink.Get(), admin_id); });
        broker.join();
        admin.join();
        // The two racing registrations must land in the same slot.
        EXPECT_EQ(broker_id, admin_id);
    }
    stop = true;
    producer.join();
    // One thread per slot: ten slots give ten threads, even though each slot's two roles
    // registered concurrently.
    EXPECT_EQ(book.Notifications().ThreadCount(), 10u);
    // At least one CTCI message reaches the shared sink, which shows that a registered slot's
    // queue delivers.
    EXPECT_TRUE(sink->WaitFor(1, CallType::ctci_message));
}

// Terminate must wait for a callback that is running. The first broadcast blocks inside the sink,
// and Terminate may not return before the release thread has set returned, 300 ms later.
TEST_F(UserBookTest, TerminateWaitsForACallToReturn) {
    auto& book = LoadedBook({u"H:1"});
    const auto slow = RecordingSink::Create();
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"H", false, slow.Get(), nullptr, id), S_OK);
    // Hold makes the sink block inside its next call until Let is called.
    slow->Hold();
    book.BroadcastKOVMessage(u"first");
    book.BroadcastKOVMessage(u"never delivered");
    // The first broadcast is now inside the sink, and the second waits in the slot's queue.
    ASSERT_TRUE(slow->WaitInside());
    std::atomic<bool> returned{false};
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        returned = true;
        slow->Let();
    });
    // Blocks until the held call returns.
    EXPECT_EQ(book.Terminate(), S_OK);
    EXPECT_TRUE(returned.load());
    release.join();
    EXPECT_EQ(slow->Count(), 1u); // what was still queued is not delivered
    EXPECT_FALSE(WasReported(u"Left to end on its own"));
}

TEST_F(UserBookTest, TerminateIsBoundedWhileASinkHangs) {
    UserBookOptions options;
    // Terminate waits only 1 s for a notification thread that is stuck in a call.
    options.notification.stop_wait = 1s;
    auto& book = LoadedBook({u"H:1", u"W:2"}, options);
    std::atomic<int> destroyed{0};
    // destroyed is incremented when the sink object is destroyed.
    auto hung = RecordingSink::Create(&destroyed);
    const auto watcher = RecordingSink::Create();
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"W", false, watcher.Get(), nullptr, id), S_OK);
    ASSERT_EQ(book.Register(nullptr, u"H", false, hung.Get(), nullptr, id), S_OK);
    // The hung sink holds its first call, so its slot's thread stays inside it.
    hung->Hold();
    book.BroadcastKOVMessage(u"SRCONKOV");
    ASSERT_TRUE(hung->WaitInside());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(book.Terminate(), S_OK);
    // Terminate returns even though the sink never does; 20 s leaves room well above the 1 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The stuck thread is reported, named by its client's slot.
    EXPECT_TRUE(WasReported(u"notification thread of client 1 is inside a call"));
    hung->Let();
    // The thread left to end on its own lets the sink go as it ends; the test waits for
    // that, so the thread never outlives the process's objects.
    hung.Reset();
    // The book is dropped. The wait below allows 3000 × 10 ms = 30 s for the thread that was left
    // running to release its sink.
    DropBook();
    // destroyed turning 1 shows that the sink was destroyed once, after its call was let go.
    for (int i = 0; i < 3000 && destroyed.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(destroyed.load(), 1);
}

} // namespace
} // namespace mvr4::server::test
