// Callbacks through the remote-object layer: clients register over a Unix socket with
// their own callback objects, and the notification threads call them through the
// layer's proxies, as they call real brokers and administrators.
#include "tests/gateway/service/clients/book_fixture.h"

#include "gateway/remote/remote.h"
#include "gateway/service/clients/log_queries.h"
#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"
#include "platform/rpc/rpc.h"
#include "platform/security/call_context.h"
#include "platform/text/convert.h"

#include <thread>

namespace mvr4::server::test {
namespace {

using namespace std::chrono_literals;

// Class ids under which SetUp registers the broker and administrator factories with the socket
// server; Create passes the same ids to CoCreateInstanceEx, so each client reaches the matching
// factory.
constexpr CLSID kBrokerClsid = mvr::Guid("{5C3A1E20-7B44-4C1D-9E51-2A6B7C8D9E01}");
constexpr CLSID kAdminClsid = mvr::Guid("{5C3A1E20-7B44-4C1D-9E51-2A6B7C8D9E02}");

// Fills the CallerNames fields in order: account, account domain, declared user, declared domain,
// groups. The declared pair always comes from the call's arguments. The account, its domain and
// the groups come only from the current call context, and stay empty when there is none.
CallerNames NamesOfCaller(BSTR user, BSTR domain) {
    CallerNames names{
        {}, {}, std::u16string(mvr::BstrView(user)), std::u16string(mvr::BstrView(domain)), {}};
    // When a client registers over the socket, this context is present: the first test expects the
    // registered slot's account to be non-empty.
    if (const auto* context = mvr::security::CurrentCallContext()) {
        names.account = context->account;
        names.domain = context->domain;
        names.groups = context->groups;
    }
    return names;
}

// The least of a client object that hands its caller's callback object to the book.
template <class Interface, bool kAdmin> class Registrar {
protected:
    explicit Registrar(std::shared_ptr<UserBook> book) : book_(std::move(book)) {}

    // The sink is asked for the role's callback interface. A null sink, or one without that
    // interface, leaves the callback null, and the book still registers the slot: a slot
    // registered this way answers S_OK to IsUserRegistered but fails its connection check with
    // KOV_E_CALLBACK_ERROR.
    HRESULT DoRegister(BSTR user, BSTR domain, BSTR machine, IUnknown* sink, SHORT* id) {
        mvr::ComPtr<Interface> callback;
        if (sink) {
            // The result of QueryInterface is ignored; when it fails, the pointer stays null and
            // counts as no callback.
            sink->QueryInterface(Interface::iid, callback.PutVoid());
        }
        const auto names = NamesOfCaller(user, domain);
        std::uint8_t user_id = 0;
        HRESULT hr = S_OK;
        // The flag tells the book the role. An administrator's callback goes in the monitor
        // argument, and a broker's in the report argument, so exactly one of the two is ever
        // non-null.
        if constexpr (kAdmin) {
            hr = book_->Register(&names, mvr::BstrView(machine), true, nullptr, callback.Get(),
                                 user_id);
        } else {
            hr = book_->Register(&names, mvr::BstrView(machine), false, callback.Get(), nullptr,
                                 user_id);
        }
        // The book's id is kept even when Register fails. It is the only id that Unregister and
        // IsConnectionOK later use, because clients pass none or one that is ignored.
        user_id_ = user_id;
        if (id) {
            *id = user_id;
        }
        return hr;
    }

    std::shared_ptr<UserBook> book_;
    // Atomic because each remote call can run on its own server thread. It is zero until the first
    // DoRegister.
    std::atomic<std::uint8_t> user_id_{0};
};

// Only registration and the connection check are served; the message calls answer E_NOTIMPL, which
// is enough for the callbacks to be exercised.
class TestBroker : public mvr::ComObject<TestBroker, IBrokerKOV>, Registrar<IReport, false> {
public:
    explicit TestBroker(std::shared_ptr<UserBook> book) : Registrar(std::move(book)) {}
    HRESULT NewMessage(SHORT, BSTR, ULONGLONG, ULONG*, ULONG*, ULONGLONG*) override {
        return E_NOTIMPL;
    }
    HRESULT Register(BSTR user, BSTR domain, BSTR machine, IUnknown* sink, SHORT* id) override {
        return DoRegister(user, domain, machine, sink, id);
    }
    HRESULT Unregister() override { return book_->Unregister(user_id_, false); }
    // The SHORT argument is ignored: the second test calls IsConnectionOK(0) and gets the state of
    // the slot this object registered.
    HRESULT IsConnectionOK(SHORT) override { return book_->IsConnectionOK(user_id_, false); }
    HRESULT GetLostMessages(SHORT, ULONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                            SAFEARRAY**) override {
        return E_NOTIMPL;
    }
    HRESULT SendLostMessages(SHORT, ULONG) override { return E_NOTIMPL; }
};

// Queries the day a test put in place, if any.
std::shared_ptr<MessageLogQueries> g_queries;

// Besides registration, the two day queries are forwarded to g_queries; every other administrator
// call answers E_NOTIMPL.
class TestAdmin : public mvr::ComObject<TestAdmin, IAdmin>, Registrar<IMonitor, true> {
public:
    explicit TestAdmin(std::shared_ptr<UserBook> book) : Registrar(std::move(book)) {}
    HRESULT Connect(SHORT, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT SetMonitorLevel(SHORT, INT) override { return E_NOTIMPL; }
    HRESULT NewCommand(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT Disconnect(SHORT, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT Register(BSTR user, BSTR domain, BSTR machine, IUnknown* sink, SHORT* id) override {
        return DoRegister(user, domain, machine, sink, id);
    }
    HRESULT Unregister() override { return book_->Unregister(user_id_, true); }
    HRESULT CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming, ULONG* outgoing,
                             ULONG* users) override {
        // g_queries must be set before either day query arrives; only ALargeDaysAnswerCrossesWhole
        // sets it, and TearDown clears it.
        return g_queries->CheckMessageDate(date, connections, incoming, outgoing, users);
    }
    HRESULT GetLostMessages(BSTR date, SHORT user, SAFEARRAY** texts, SAFEARRAY** connections,
                            SAFEARRAY** ids, SAFEARRAY** created, SAFEARRAY** sent,
                            SAFEARRAY** users) override {
        return g_queries->LogGetMessages(date, user, texts, connections, ids, created, sent, users);
    }
    HRESULT IsConnectionOK(SHORT) override { return book_->IsConnectionOK(user_id_, true); }
};

// Each remote creation gets a new object that shares the fixture's book, so every client proxy has
// its own kept user id.
template <class Object> class Factory : public mvr::ComObject<Factory<Object>, IClassFactory> {
public:
    explicit Factory(std::shared_ptr<UserBook> book) : book_(std::move(book)) {}
    // Aggregation is refused; otherwise the new object is asked for the requested interface, and
    // that QueryInterface result is returned as is.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        return Object::Create(book_)->QueryInterface(riid, ppv);
    }
    // Locking is a no-op; the objects' lifetime follows their references alone.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<UserBook> book_;
};

class RemoteCallbackTest : public BookFixture {
protected:
    // Runs once, before any test starts a server, so the layer can build proxies for the
    // interfaces used here.
    static void SetUpTestSuite() { remote::RegisterRemoteInterfaces(); }

    // The book gets two slots, '1' on HOSTA and '2' on HOSTB. The server listens on a socket in
    // the test's directory, with both factories registered before Start and Resume. The client key
    // then maps the server name "gateway", which Create uses, to that socket.
    void SetUp() override {
        LoadedBook({u"HOSTA:1", u"HOSTB:2"});
        mvr::rpc::ServerConfig config;
        config.socket_path = dir_.File("gateway.sock");
        server_ = std::make_unique<mvr::rpc::Server>(config);
        // The same cookie serves both registrations; its value is never read afterwards.
        DWORD cookie = 0;
        ASSERT_EQ(
            server_->RegisterClassObject(kBrokerClsid, Factory<TestBroker>::Create(book_), &cookie),
            S_OK);
        ASSERT_EQ(
            server_->RegisterClassObject(kAdminClsid, Factory<TestAdmin>::Create(book_), &cookie),
            S_OK);
        ASSERT_EQ(server_->Start(), S_OK) << server_->StartError();
        ASSERT_EQ(server_->Resume(), S_OK);
        // Without this key and its SocketPath, Create's server name "gateway" would not lead to
        // the socket started above.
        auto client = CreateKey(std::u16string(mvr::rpc::kClientServersKey) + u"\\gateway");
        ASSERT_EQ(mvr::registry::SetStringValue(client.get(), u"SocketPath",
                                                mvr::text::FromUtf8(config.socket_path)),
                  0);
    }
    // The book is terminated first, which stops its notification threads while the server that
    // carries their calls still exists. The server goes next, and g_queries last, so no later test
    // sees a day left from this one.
    void TearDown() override {
        book_->Terminate();
        server_.reset();
        g_queries.reset();
    }

    // Asks the remote server "gateway" for a single interface. A failure is recorded by EXPECT_EQ,
    // and each caller checks the returned pointer with ASSERT_TRUE before using it.
    template <class Interface> mvr::ComPtr<Interface> Create(const CLSID& clsid) {
        std::u16string name = u"gateway";
        COSERVERINFO info;
        info.pwszName = name.data();
        MULTI_QI qi;
        qi.pIID = &Interface::iid;
        EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi), S_OK);
        return mvr::ComPtr<Interface>::Adopt(static_cast<Interface*>(qi.pItf));
    }

    std::unique_ptr<mvr::rpc::Server> server_;
};

// Registers one broker and one administrator through proxies, then sends each kind of
// notification. The test checks that every argument arrives unchanged in the client's recording
// sink.
TEST_F(RemoteCallbackTest, EveryKindOfCallbackCrossesWithItsArguments) {
    const auto broker = Create<IBrokerKOV>(kBrokerClsid);
    const auto admin = Create<IAdmin>(kAdminClsid);
    ASSERT_TRUE(broker && admin);
    const auto broker_sink = RecordingSink::Create();
    const auto admin_sink = RecordingSink::Create();
    const mvr::Bstr user(u"alice"), domain(u"CORP"), host_a(u"HOSTA"), host_b(u"HOSTB");
    SHORT id = 0;
    ASSERT_EQ(broker->Register(user.Get(), domain.Get(), host_a.Get(),
                               static_cast<IReport*>(broker_sink.Get()), &id),
              S_OK);
    // Ids are the signature characters of the slot list: HOSTA:1 gives '1' and HOSTB:2 gives '2'.
    EXPECT_EQ(id, '1');
    ASSERT_EQ(admin->Register(user.Get(), domain.Get(), host_b.Get(),
                              static_cast<IMonitor*>(admin_sink.Get()), &id),
              S_OK);
    EXPECT_EQ(id, '2');
    // The declared user is stored as user[domain], here alice[CORP].
    EXPECT_EQ(book_->Snapshot(1).declared_user, u"alice[CORP]");
    EXPECT_FALSE(book_->Snapshot(1).account.empty());
    // The administrator is told of its own arrival before anything else is sent.
    ASSERT_TRUE(admin_sink->WaitFor(1, CallType::user));

    // The reference 0xFFFFFFF0 lies near the top of the 32-bit range, so any narrowing or sign
    // change on the wire would show in the check below.
    book_->NotifyBrokersCTCI('1', 2, u"TB reply", 0xFFFFFFF0U, 11, 22);
    book_->BroadcastKOVMessage(u"SRCONKOV");
    book_->NotifyAdminsCCM(1, u"control", false, 33);
    book_->NotifyAdminsData(0, u"MB order", 0x80000009U, true, 44, 55);
    book_->NotifyAdminsError(u"trouble", KOV_E_CONNECTION);
    // The broker expects two calls, the CTCI message and the broadcast. The administrator expects
    // four: its arrival event plus the CCM, data and error notifications.
    ASSERT_TRUE(broker_sink->WaitFor(2));
    ASSERT_TRUE(admin_sink->WaitFor(4));

    const auto ctci = broker_sink->Calls(CallType::ctci_message);
    ASSERT_EQ(ctci.size(), 1u);
    EXPECT_EQ(ctci[0].connection, 2);
    EXPECT_EQ(ctci[0].text, u"TB reply");
    EXPECT_EQ(ctci[0].reference, 0xFFFFFFF0U);
    EXPECT_EQ(ctci[0].first_time, 11u);
    EXPECT_EQ(ctci[0].second_time, 22u);
    EXPECT_EQ(broker_sink->Calls(CallType::kov_message).at(0).text, u"SRCONKOV");

    const auto user_events = admin_sink->Calls(CallType::user);
    // An arrival carries the machine name and the number -1; a departure carries 0, as
    // RolesShareTheirMachinesSlot shows.
    EXPECT_EQ(user_events.at(0).text, u"HOSTB");
    EXPECT_EQ(user_events.at(0).number, -1);
    const auto ccm = admin_sink->Calls(CallType::ccm_message).at(0);
    // The false flag arrives as 0, and 33 arrives as the second time.
    EXPECT_EQ(ccm.connection, 1);
    EXPECT_EQ(ccm.number, 0);
    EXPECT_EQ(ccm.second_time, 33u);
    const auto data = admin_sink->Calls(CallType::data_message).at(0);
    // The true flag arrives as -1. The first time is 0 and 44 arrives as the second time; the 55
    // passed last is not among the checked fields.
    EXPECT_EQ(data.reference, 0x80000009U);
    EXPECT_EQ(data.number, -1);
    EXPECT_EQ(data.first_time, 0u);
    EXPECT_EQ(data.second_time, 44u);
    const auto error = admin_sink->Calls(CallType::kov_error).at(0);
    EXPECT_EQ(error.text, u"trouble");
    EXPECT_EQ(error.number, KOV_E_CONNECTION);
    // Exactly two calls: nothing sent to administrators reaches the broker's sink.
    EXPECT_EQ(broker_sink->Count(), 2u);
}

// A callback that returns a failure marks the broker's slot. Later notifications skip that slot
// until the client registers again, which clears the mark.
TEST_F(RemoteCallbackTest, AFailingClientGetsNothingUntilItRegistersAgain) {
    const auto broker = Create<IBrokerKOV>(kBrokerClsid);
    ASSERT_TRUE(broker);
    const auto sink = RecordingSink::Create();
    const mvr::Bstr empty, host(u"HOSTA");
    SHORT id = 0;
    ASSERT_EQ(broker->Register(empty.Get(), empty.Get(), host.Get(),
                               static_cast<IReport*>(sink.Get()), &id),
              S_OK);
    // From here on, the sink answers every call with KOV_E_FAILURE.
    sink->Answer(KOV_E_FAILURE);
    // The sink receives this call even though it names user '?'; WaitFor(1) confirms that it
    // arrived.
    book_->NotifyBrokersCTCI('?', 0, u"fails", 1, 0, 0);
    ASSERT_TRUE(sink->WaitFor(1));
    HRESULT hr = S_OK;
    // The failure is recorded only after the callback returns on the notification thread, so the
    // check is polled: 3000 tries at 10 ms each allow up to 30 s.
    for (int i = 0; i < 3000 && (hr = broker->IsConnectionOK(0)) == S_OK; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hr, KOV_E_CALLBACK_ERROR);
    // The book answers the same through the slot's id '1' as through the proxy.
    EXPECT_EQ(book_->IsConnectionOK('1', false), KOV_E_CALLBACK_ERROR);
    // This call goes to the marked slot and must not arrive: the sink ends with only two calls.
    book_->NotifyBrokersCTCI('?', 0, u"skipped", 2, 0, 0);

    sink->Answer(S_OK);
    // Registering again with a sink that answers S_OK clears the error, and the connection check
    // passes right away.
    ASSERT_EQ(broker->Register(empty.Get(), empty.Get(), host.Get(),
                               static_cast<IReport*>(sink.Get()), &id),
              S_OK);
    EXPECT_EQ(broker->IsConnectionOK(0), S_OK);
    book_->NotifyBrokersCTCI('?', 0, u"resumed", 3, 0, 0);
    ASSERT_TRUE(sink->WaitFor(2));
    const auto calls = sink->Calls();
    // The two calls are "fails" and "resumed"; "skipped" is absent.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].text, u"resumed");
}

// A client that is gone answers no callback: the call fails and its role is cut off.
TEST_F(RemoteCallbackTest, AClientThatIsGoneIsCutOff) {
    // Stopping the server drops the administrator's connection, and releasing the proxy leaves
    // nothing on the client side to answer. The loop keeps sending errors until a callback through
    // the dead connection fails and marks slot '2', for at most 3000 tries of 10 ms.
    auto admin = Create<IAdmin>(kAdminClsid);
    ASSERT_TRUE(admin);
    const auto sink = RecordingSink::Create();
    const mvr::Bstr empty, host(u"HOSTB");
    SHORT id = 0;
    ASSERT_EQ(admin->Register(empty.Get(), empty.Get(), host.Get(),
                              static_cast<IMonitor*>(sink.Get()), &id),
              S_OK);
    ASSERT_TRUE(sink->WaitFor(1, CallType::user));
    server_->Stop(); // every connection dropped
    admin.Reset();
    HRESULT hr = S_OK;
    for (int i = 0; i < 3000 && (hr = book_->IsConnectionOK('2', true)) == S_OK; ++i) {
        book_->NotifyAdminsError(u"anyone there?", E_FAIL);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hr, KOV_E_CALLBACK_ERROR);
}

// A day's answer is far larger than a call: the layer carries it whole (here about
// 45 MiB on the wire, beyond what a call may be and what one connection may make the
// server hold).
TEST_F(RemoteCallbackTest, ALargeDaysAnswerCrossesWhole) {
    // The log is given 32 MiB of space, so all the records fit; ASSERT_NE stops the test on the
    // first Put that returns npos.
    const std::string directory = dir_.Path().string() + "/";
    auto today = std::make_shared<DataLog>(DataLogFileName(directory, "20261213"), 32 << 20);
    // 2 + 198 = 200 characters per text. For 100000 records that is 20 million characters, about
    // 40 MB as UTF-16 strings before the other five arrays are counted.
    const std::string text = "TB" + std::string(198, 'x');
    constexpr std::uint32_t kRecords = 100000;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        // Reference, created time and sent time are all set to i, so every record is distinct.
        ASSERT_NE(today->Put(version_2_0::Message('A', 0, text, i, i, i)), DataLog::npos);
    }
    // Must be installed before the administrator object is used, since TestAdmin reads g_queries
    // on each day query.
    g_queries = std::make_shared<MessageLogQueries>(module_, directory, today);
    // The answer is large and the test is about its crossing whole, not its speed: the
    // call may take longer than the default on a loaded machine under the sanitizers.
    auto client = CreateKey(std::u16string(mvr::rpc::kClientServersKey) + u"\\gateway");
    // 180000 ms is three minutes; Create below reads this key when it connects.
    ASSERT_EQ(mvr::registry::SetDWORDValue(client.get(), u"CallTimeout", 180000), 0);
    const auto admin = Create<IAdmin>(kAdminClsid);
    ASSERT_TRUE(admin);
    SAFEARRAY* out[6] = {};
    // With a null date, the test expects every record of the log written above to come back.
    ASSERT_EQ(
        admin->GetLostMessages(nullptr, 0, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]),
        S_OK);
    // The wrappers take the six arrays, so each one is released even when an assertion below
    // fails.
    std::vector<mvr::SafeArray> arrays;
    for (auto* array : out) {
        arrays.emplace_back(array);
    }
    LONG upper = -1;
    SafeArrayGetUBound(arrays[0].Get(), 1, &upper);
    // The upper bound starts at -1, so a failed query gives a count of 0. On success, with the
    // lower bound at 0, 99999 + 1 = 100000.
    EXPECT_EQ(upper + 1, static_cast<LONG>(kRecords));
    BSTR* texts = nullptr;
    ASSERT_EQ(SafeArrayAccessData(arrays[0].Get(), reinterpret_cast<void**>(&texts)), S_OK);
    // The last record is checked in full, so an answer cut short anywhere would fail here.
    EXPECT_EQ(mvr::BstrView(texts[kRecords - 1]), mvr::text::Widen(text));
    SafeArrayUnaccessData(arrays[0].Get());
}

} // namespace
} // namespace mvr4::server::test
