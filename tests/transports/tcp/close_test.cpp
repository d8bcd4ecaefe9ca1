// The end of a line: the exchange closing or resetting either socket in each state,
// CloseConnection, and a sink that drops the transport from inside a report.
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "tcp_fixture.h"

#include <chrono>

namespace mvr4::server::rare::testing {
namespace {

using CloseTest = TransportFixture;

struct PeerEnd {
    const char* name;
    bool control_side;
    bool reset;
};

class PeerCloseInReadyTest : public TransportFixture,
                             public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(PeerCloseInReadyTest, ReportsTheCloseThenTheErrorStateAfterTheTimeout) {
    OpenReady(300);
    auto& socket = GetParam().control_side ? exchange_.Control() : exchange_.Data();
    GetParam().reset ? socket.Reset() : socket.Close();

    const auto first = sink_->Next(Call::error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hr, MCT_E_PEER_CLOSED);
    EXPECT_EQ(first->text, u"The connection (control) is closed.");
    EXPECT_EQ(SendData(Wide(mvr::peers::SessionFrame(1, 4444, "MA"))), MCT_E_NOT_READY);
    EXPECT_EQ(SendControl(u"00014064444"), MCT_E_NOT_READY);

    const auto second = sink_->Next(Call::error);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->hr, MCT_E_PEER_CLOSED);
    EXPECT_EQ(second->text, u"WAIT_TIMEOUT (m_state == ERROR_STATE)");
    // Both sockets were closed with the first report; the thread has ended after the second.
    auto& other = GetParam().control_side ? exchange_.Data() : exchange_.Control();
    EXPECT_TRUE(other.WaitClosedByPeer());
    EXPECT_FALSE(sink_->Next(Call::error, std::chrono::milliseconds(1000)));
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerCloseInReadyTest,
                         ::testing::Values(PeerEnd{"control", true, false},
                                           PeerEnd{"control_reset", true, true},
                                           PeerEnd{"data", false, false},
                                           PeerEnd{"data_reset", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An order written into a line the exchange has just reset is refused, and the line's end
// is still reported at once as a close, not only when the long time-out runs out.
TEST_F(CloseTest, OrderIntoAResetLineIsRefusedAndTheCloseReportedAtOnce) {
    OpenReady(120000);
    exchange_.Data().Reset();
    EXPECT_EQ(SendData(Wide(mvr::peers::SessionFrame(1, 4444, "MB into a reset line"))),
              MCT_E_NOT_READY);
    const auto error = sink_->Next(Call::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->hr, MCT_E_PEER_CLOSED);
    EXPECT_EQ(error->text, u"The connection (control) is closed.");
}

TEST_F(CloseTest, ControlClosedBeforeTheDataConnectionIsReported) {
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(exchange_.AcceptControl());
    exchange_.Control().Reset();
    const auto connected = sink_->Next(Call::connect);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->hr, MCT_E_PEER_CLOSED);
    EXPECT_FALSE(mvr::peers::PeerSocket::ConnectTo(data_port_, "127.0.0.1", 2000));
}

TEST_F(CloseTest, CloseConnectionEndsTheLineAndItCanBeOpenedAgain) {
    OpenReady();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(transport_->CloseConnection(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(exchange_.Control().WaitClosedByPeer());
    EXPECT_TRUE(exchange_.Data().WaitClosedByPeer());
    EXPECT_EQ(SendControl(u"00014064444"), MCT_E_NOT_READY);
    EXPECT_TRUE(sink_->All(Call::error).empty());

    // A new open with a new sink makes a new line.
    sink_->SetSetting(u"LocalControlPortNumber", PortText(mvr::peers::FreePort()));
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(exchange_.AcceptControl());
    ASSERT_TRUE(exchange_.ConnectData(data_port_));
    const auto connected = sink_->Next(Call::connect);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->hr, S_OK);
}

TEST_F(CloseTest, CloseWhileConnectAttemptsGoOn) {
    // The default pause: the attempts must still be going on when the close comes, even
    // on a slow machine.
    SetConnectPause(kDefaultConnectPauseMs);
    exchange_.StopListening();
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(sink_->TraceWith(u"MCT::Connect(CID=0)"));
    EXPECT_EQ(transport_->CloseConnection(), S_OK);
    const auto traces = sink_->All(Call::trace).size();
    // Nothing more reaches the sink once closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sink_->All(Call::trace).size(), traces);
    EXPECT_TRUE(sink_->All(Call::connect).empty());
}

TEST_F(CloseTest, ReleasingAnOpenTransportStopsItsThread) {
    OpenReady();
    transport_.Reset();
    EXPECT_TRUE(exchange_.Control().WaitClosedByPeer());
    EXPECT_TRUE(exchange_.Data().WaitClosedByPeer());
}

TEST_F(CloseTest, SinkMayCloseAndReleaseTheTransportFromInsideItsReport) {
    OpenReady(300);
    // As the gateway does: on NetError it closes the transport and lets it go, on the
    // transport's own thread.
    IMCT* raw = transport_.Detach();
    sink_->OnError([raw] {
        raw->CloseConnection();
        raw->Release();
    });
    exchange_.Data().Close();
    ASSERT_TRUE(sink_->Next(Call::error));
    EXPECT_TRUE(exchange_.Control().WaitClosedByPeer());
}

TEST_F(CloseTest, PendingSendIsReleasedWhenTheLineCloses) {
    OpenReady();
    // A send before the exchange reads anything completes once written; after the close
    // nothing is left waiting.
    ASSERT_EQ(SendData(Wide(mvr::peers::SessionFrame(1, 4444, "MA"))), S_OK);
    exchange_.Control().Reset();
    ASSERT_TRUE(sink_->Next(Call::error));
    EXPECT_EQ(SendData(Wide(mvr::peers::SessionFrame(2, 4444, "MA"))), MCT_E_NOT_READY);
}

} // namespace
} // namespace mvr4::server::rare::testing
