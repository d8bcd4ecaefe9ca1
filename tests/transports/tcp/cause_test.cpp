// Why a line is down, as the gateway's event log is to show it: an exchange that refuses
// the connection, closes at once, never connects the data line back or never answers on the
// control line is named in a failing trace (which the gateway writes to its event log), and
// a line that came up and was answered says nothing of the kind when it is closed.
#include "interfaces/mct_results.h"
#include "platform/text/convert.h"
#include "tcp_fixture.h"

#include <functional>
#include <thread>

namespace mvr4::server::rare::testing {
namespace {

// Connection 2, whose causes no other suite reports, so the throttle lets each through.
constexpr LONG kCid = 2;

struct CauseCase {
    const char* name;
    // Brings the line to the state in question; the transport is opened on connection kCid.
    std::function<void(mvr::peers::FakeExchange&, std::uint16_t data_port, IMCT&)> act;
    HRESULT hr;
    std::u16string_view says;

    friend void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }
};

const CauseCase kCauses[] = {
    {"refused",
     [](mvr::peers::FakeExchange& exchange, std::uint16_t, IMCT&) { exchange.StopListening(); },
     mvr::HresultFromSystemError(10061),
     u"MCT::Connect(CID=2, [No control line to the exchange after 3 attempts: No connection "
     u"could be made because the target machine actively refused it])"},
    {"closed_at_once",
     [](mvr::peers::FakeExchange& exchange, std::uint16_t, IMCT&) {
         ASSERT_TRUE(exchange.AcceptControl());
         exchange.Control().Reset();
     },
     MCT_E_PEER_CLOSED,
     u"MCT::NetProcess(CID=2, [The exchange closed the line before the data line was up])"},
    {"no_data_line",
     [](mvr::peers::FakeExchange& exchange, std::uint16_t, IMCT& transport) {
         ASSERT_TRUE(exchange.AcceptControl());
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         transport.CloseConnection();
     },
     mvr::HresultFromSystemError(10060),
     u"MCT::CloseConnection(CID=2, [The exchange did not connect the data line in the "},
    {"no_answer",
     [](mvr::peers::FakeExchange& exchange, std::uint16_t data_port, IMCT& transport) {
         ASSERT_TRUE(exchange.AcceptControl());
         ASSERT_TRUE(exchange.ConnectData(data_port));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         transport.CloseConnection();
     },
     mvr::HresultFromSystemError(10060),
     u"MCT::CloseConnection(CID=2, [The exchange sent nothing on the control line in the "},
    {"closed_when_ready",
     [](mvr::peers::FakeExchange& exchange, std::uint16_t data_port, IMCT&) {
         ASSERT_TRUE(exchange.AcceptControl());
         ASSERT_TRUE(exchange.ConnectData(data_port));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         exchange.Control().Close();
     },
     MCT_E_PEER_CLOSED,
     u"MCT::NetProcess(CID=2, [The connection (control) is closed. <0x80072736 "},
};

class CauseTest : public TransportFixture, public ::testing::WithParamInterface<CauseCase> {
protected:
    std::vector<SinkCall> FailingTraces() const {
        std::vector<SinkCall> out;
        for (const auto& t : sink_->All(Call::trace)) {
            if (FAILED(t.hr))
                out.push_back(t);
        }
        return out;
    }
};

TEST_P(CauseTest, TheCauseIsReportedAsAFailingTrace) {
    const CauseCase& c = GetParam();
    ASSERT_EQ(transport_->OpenConnection(kCid, static_cast<IMCTService*>(sink_.Get()), 30000),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(c.act(exchange_, data_port_, *transport_));
    std::optional<SinkCall> found;
    for (int i = 0; i < 300 && !found; ++i) {
        for (const auto& t : FailingTraces()) {
            if (t.text.starts_with(c.says))
                found = t;
        }
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(found) << mvr::text::Narrow(c.says);
    EXPECT_EQ(found->hr, c.hr);
    EXPECT_EQ(found->cid, kCid);
}

INSTANTIATE_TEST_SUITE_P(Causes, CauseTest, ::testing::ValuesIn(kCauses),
                         [](const auto& info) { return std::string(info.param.name); });

using QuietCloseTest = TransportFixture;

TEST_F(QuietCloseTest, AnAnsweredLineClosedByTheGatewayReportsNoCause) {
    OpenReady();
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 510, 4444)));
    ASSERT_TRUE(sink_->Next(Call::control));
    EXPECT_EQ(transport_->CloseConnection(), S_OK);
    for (const auto& t : sink_->All(Call::trace))
        EXPECT_FALSE(FAILED(t.hr)) << mvr::text::Narrow(t.text);
}

} // namespace
} // namespace mvr4::server::rare::testing
