// The session as its transport's sink: settings, the transport's life, line events, calls
// back into the sink from inside a call into the transport, and a transport that outlives
// its session.
#include "session_fixture.h"

#include <atomic>
#include <future>
#include <thread>

namespace session_test {
namespace {

using mvr::text::Format;

// Adds nothing to SessionTest, so these sessions run without a data log.
class SinkTest : public SessionTest {};

// Asks on connection 0; value.Put() hands the storage out, so each call replaces whatever value
// held.
HRESULT GetProperty(IMCTService& sink, const char16_t* name, mvr::Bstr& value) {
    return sink.get_property(0, mvr::Bstr(name).Get(), value.Put());
}

TEST_F(SinkTest, PropertiesComeFromTheConnectionsSection) {
    // Values are written before Make, so the session made for connection 0 finds them when it
    // initialises.
    const auto section = Section(u"CTCI");
    mvr::registry::SetStringValue(section.get(), u"RemoteIPAddress", u"10.0.0.7");
    // 127 and 128 characters bracket the largest value returned: 127 comes back whole, while 128
    // gives ERROR_MORE_DATA and a null value.
    mvr::registry::SetStringValue(section.get(), u"LongValue", std::u16string(128, u'x'));
    mvr::registry::SetStringValue(section.get(), u"LongestValue", std::u16string(127, u'x'));
    Make();
    ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);

    mvr::Bstr value;
    EXPECT_EQ(GetProperty(*protocol_, u"RemoteIPAddress", value), S_OK);
    EXPECT_EQ(value.View(), u"10.0.0.7");
    EXPECT_EQ(GetProperty(*protocol_, u"LongestValue", value), S_OK);
    EXPECT_EQ(value.Length(), 127u);
    EXPECT_EQ(GetProperty(*protocol_, u"LongValue", value), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(GetProperty(*protocol_, u"Missing", value), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The missing value is also reported once, with the code
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) in hex.
    EXPECT_EQ(reporter_->Count("Registry Query Value <0x80070002>"), 1u);

    EXPECT_EQ(protocol_->put_property(0, mvr::Bstr(u"Written").Get(), mvr::Bstr(u"v").Get()), S_OK);
    EXPECT_EQ(GetProperty(*protocol_, u"Written", value), S_OK);
    EXPECT_EQ(value.View(), u"v");

    ASSERT_EQ(protocol_->Terminate(), S_OK);
    // A non-null value shows that the refusal after Terminate clears it.
    value = mvr::Bstr(u"stale");
    EXPECT_EQ(GetProperty(*protocol_, u"RemoteIPAddress", value), KOV_E_ILLEGAL_STATE);
    EXPECT_TRUE(value.IsNull());
}

TEST_F(SinkTest, OpeningAgainClosesAndReplacesTheTransport) {
    Make();
    ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
    ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
    // Kept, because the factory overwrites transport_ on the next open.
    const mvr::ComPtr<FakeTransport> first = transport_;
    ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
    EXPECT_EQ(first->Closed(), 1);
    EXPECT_NE(transport_, first);
    EXPECT_EQ(transport_->Opened(), 1);
    // The session let go of the replaced transport; only first still holds it.
    EXPECT_EQ(first->RefCount(), 1u); // only this test holds it now

    // Even when creating the new transport fails, the current one (still transport_) is closed
    // first.
    refuse_creation_ = true;
    EXPECT_EQ(protocol_->OpenTransport(30000), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(protocol_->LastError(), u"Connection::CoCreateInstance Error");
    EXPECT_EQ(transport_->Closed(), 1);
}

TEST_F(SinkTest, TheSinkOffersItselfOnly) {
    Make();
    // Pointed at itself, so the check below shows that the refusal writes null.
    void* out = &out;
    EXPECT_EQ(protocol_->QueryInterface(IMCT::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(protocol_->QueryInterface(IMCTService::iid, &out), S_OK);
    ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
    mvr::ComPtr<IMCT> not_offered;
    // The sink handed to the transport refuses IMCT as well.
    EXPECT_EQ(transport_->Sink().As(not_offered), E_NOINTERFACE);
}

TEST_F(SinkTest, LineEventsReachTheOwner) {
    Establish();
    // A line error marks the session as neither connected nor logged in, keeps the text as
    // LastError and passes the text and code on to the owner.
    transport_->Sink()->NetError(0, MakeHresult(0x80072736),
                                 mvr::Bstr(u"The connection (control) is closed.").Get());
    EXPECT_FALSE(protocol_->Connected());
    EXPECT_FALSE(protocol_->LoggedIn());
    EXPECT_EQ(protocol_->LastError(), u"The connection (control) is closed.");
    ASSERT_EQ(owner_.NetErrors().size(), 1u);
    EXPECT_EQ(owner_.NetErrors()[0].second, MakeHresult(0x80072736));

    // A failed connect goes to the owner as an error and posts no login task.
    transport_->Sink()->NetConnect(0, KOV_E_CONNECT_ATTEMPTS);
    ASSERT_EQ(owner_.NetErrors().size(), 2u);
    EXPECT_EQ(owner_.NetErrors()[1].first, "CTCI_Protocol::NetConnect() Error.");
    EXPECT_EQ(owner_.PendingTasks(), 0u);

    // A success after an error connects again and logs in again.
    transport_->Sink()->NetConnect(0, S_OK);
    EXPECT_TRUE(protocol_->Connected());
    owner_.RunTasks();
    EXPECT_EQ(transport_->ControlSent().back().substr(4, 3), "407");

    transport_->Sink()->NetTrace(2, E_FAIL, mvr::Bstr(u"odd").Get());
    EXPECT_EQ(reporter_->Count("Connection: TPZ, Message: odd: HRESULT: 0x80004005"), 1u);
}

TEST_F(SinkTest, DisconnectLogsOutFirstAndClosesTheLineNextTime) {
    Establish();
    // The first call only sends the 490 and keeps the line open; the second closes it, and after
    // that controls are refused with KOV_E_CONNECTION.
    ASSERT_EQ(protocol_->Disconnect(true), S_OK);
    EXPECT_EQ(transport_->ControlSent().back().substr(4, 3), "490");
    EXPECT_EQ(transport_->Closed(), 0);
    EXPECT_TRUE(protocol_->Connected());
    ASSERT_EQ(protocol_->Disconnect(true), S_OK);
    EXPECT_EQ(transport_->Closed(), 1);
    EXPECT_FALSE(protocol_->Connected());
    EXPECT_EQ(protocol_->SendCTRL_LASTRECVD(0), KOV_E_CONNECTION);
}

TEST_F(SinkTest, CallsBackFromInsideASendNeverDeadlock) {
    Establish();
    std::atomic<int> calls{0};
    // The hook runs inside every send, on the sending thread, and calls back into the sink while
    // the session is still in the send.
    transport_->DuringSend([&](FakeTransport& t) {
        // What a transport thread may do while the session waits in a send.
        t.DeliverControl(ExchangeControl(0, 501, kFirm));
        t.DeliverData(ExchangeFrame(0, 1, 'Y', kFirm, "TBabc"));
        mvr::Bstr value;
        t.Sink()->get_property(0, mvr::Bstr(u"CommsLoginPassword").Get(), value.Put());
        t.Sink()->NetTrace(0, S_OK, mvr::Bstr(u"trace").Get());
        t.Sink()->NetError(0, E_FAIL, mvr::Bstr(u"lost").Get());
        ++calls;
    });
    // Runs on another thread, so a deadlock shows up as a future that is not ready after 60
    // seconds.
    auto done = std::async(std::launch::async, [&] {
        Send();
        protocol_->SendCTRL_LASTRECVD(0);
        protocol_->SendDATA_LOSTMSGS(1);
        protocol_->Disconnect(false);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(calls.load(), 3);
}

TEST_F(SinkTest, ATransportThatOutlivesItsSessionIsRefused) {
    Establish();
    // Holds the sink past the session's destruction, as a transport thread could.
    const mvr::ComPtr<IMCTService> kept = transport_->Sink();
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    // Calls the sink without pause; each call refused with KOV_E_ILLEGAL_STATE adds one.
    std::thread line([&] {
        const mvr::Bstr control = mvr::WidenFromLine(ExchangeControl(0, 501, kFirm));
        const mvr::Bstr trace(u"still here");
        while (!stop) {
            refused += kept->NetControlReply(0, control.Get()) == KOV_E_ILLEGAL_STATE;
            refused += kept->NetTrace(0, S_OK, trace.Get()) == KOV_E_ILLEGAL_STATE;
        }
    });
    // Lets the thread run against the live session before it is destroyed under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    protocol_.reset();
    // Ten refusals show that calls reach the sink after the session is gone, and that they return
    // instead of crashing.
    while (refused.load() < 10) {
        std::this_thread::yield();
    }
    stop = true;
    line.join();
    mvr::Bstr value(u"x");
    EXPECT_EQ(kept->get_property(0, mvr::Bstr(u"RemoteIPAddress").Get(), value.Put()),
              KOV_E_ILLEGAL_STATE);
    EXPECT_TRUE(value.IsNull());
    // The destroyed session closed the line it had opened.
    EXPECT_EQ(transport_->Closed(), 1); // the session closed the line it left behind
}

TEST_F(SinkTest, TheLastErrorTextIsNeverSeenHalfWritten) {
    Establish();
    // Two different lengths, so a mixed or cut-off text matches neither; empty is allowed before
    // the first error lands.
    const std::u16string a(200, u'a');
    const std::u16string b(300, u'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const mvr::Bstr ta(a);
        const mvr::Bstr tb(b);
        for (int i = 0; !stop; ++i) {
            transport_->Sink()->NetError(0, E_FAIL, (i % 2 ? ta : tb).Get());
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::u16string seen = protocol_->LastError();
        ASSERT_TRUE(seen == a || seen == b || seen.empty()) << seen.size();
    }
    stop = true;
    writer.join();
}

} // namespace
} // namespace session_test
