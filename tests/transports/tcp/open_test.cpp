// Opening the line: settings, connect attempts, the exchange's data connection, and who
// may make it.
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "platform/sync/wsa_errors.h"
#include "platform/text/format.h"
#include "tcp_fixture.h"

#include <string>

namespace mvr4::server::rare::testing {
namespace {

using OpenTest = TransportFixture;

// Settings are read in exactly this order, and the transport writes none back to the sink.
TEST_F(OpenTest, FullOpenAsksSettingsInOrderAndReportsTheDataConnection) {
    OpenReady();
    EXPECT_EQ(sink_->SettingsAsked(),
              (std::vector<std::u16string>{u"LocalIPAddress", u"LocalDataPortNumber",
                                           u"LocalControlPortNumber", u"RemoteIPAddress",
                                           u"RemoteHostname", u"RemoteControlPortNumber"}));
    EXPECT_EQ(sink_->PutPropertyCalls(), 0);
    // The line works both ways.
    ASSERT_EQ(SendControl(u"00014064444"), S_OK);
    const auto frame = exchange_.ReadControl();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 11), "00014064444");
}

// With the address empty, the host name is used instead; localhost must resolve for the line to
// open.
TEST_F(OpenTest, HostNameIsResolvedWhenTheAddressIsEmpty) {
    sink_->SetSetting(u"RemoteIPAddress", u"");
    sink_->SetSetting(u"RemoteHostname", u"localhost");
    OpenReady();
}

// A second open on a ready line succeeds but changes nothing: control frames still reach the first
// sink, and the new sink is never asked for settings.
TEST_F(OpenTest, OpenOnAReadyLineKeepsItsSink) {
    OpenReady();
    auto other = TestSink::Create();
    EXPECT_EQ(transport_->OpenConnection(0, static_cast<IMCTService*>(other.Get()), 30000), S_OK);
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 510, 4444)));
    EXPECT_TRUE(sink_->Next(Call::control));
    EXPECT_TRUE(other->All(Call::control).empty());
    EXPECT_TRUE(other->SettingsAsked().empty());
}

TEST_F(OpenTest, ThreeAttemptsThenTheAttemptsAreUsedUp) {
    exchange_.StopListening(); // connects are refused
    // Open returns S_OK even though every connect is refused; the outcome comes later, as a single
    // connect report.
    ASSERT_EQ(Open(), S_OK);
    const auto connected = sink_->Next(Call::connect);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->hr, KOV_E_CONNECT_ATTEMPTS);
    int attempts = 0;
    // LocalIPAddress is the first setting each attempt reads, so counting it counts the attempts.
    for (const auto& name : sink_->SettingsAsked())
        attempts += name == u"LocalIPAddress";
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(sink_->All(Call::connect).size(), 1u);
}

// Settings that fail an attempt, and the code each gives.
struct BadSetting {
    std::u16string_view name;
    std::u16string value;
    HRESULT expected;
};

// Each case sets one setting to a bad value before the open.
class BadSettingTest : public TransportFixture, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, FailsTheAttemptWithItsCode) {
    sink_->SetSetting(std::u16string(GetParam().name), GetParam().value);
    ASSERT_EQ(Open(), S_OK);
    // The attempt's code appears in the trace in hex, as the transport formats it, and no control
    // connection reaches the exchange.
    const auto line = mvr::text::FormatW(u"TryNo: 1, Error 0x%lx",
                                         static_cast<unsigned long>(GetParam().expected));
    EXPECT_TRUE(sink_->TraceWith(line)) << mvr::text::Format("%S", line);
    EXPECT_FALSE(exchange_.AcceptControl(0));
}

// Sixty-four units, too long for an address or host name setting; this is reported with the same
// code as a bad port.
const std::u16string kLong(64, u'1');

// Port texts that are zero, empty, not starting with a digit or above 65535 give MCT_E_BAD_PORT; a
// three-part address or the broadcast address gives WSAEINVAL as an HRESULT.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingTest,
    ::testing::Values(BadSetting{u"LocalDataPortNumber", u"0", MCT_E_BAD_PORT},
                      BadSetting{u"LocalDataPortNumber", u"", MCT_E_BAD_PORT},
                      BadSetting{u"LocalDataPortNumber", u"x80", MCT_E_BAD_PORT},
                      BadSetting{u"LocalControlPortNumber", u"65536", MCT_E_BAD_PORT},
                      BadSetting{u"RemoteControlPortNumber", u"99999999999", MCT_E_BAD_PORT},
                      BadSetting{u"RemoteIPAddress", kLong, MCT_E_BAD_PORT},
                      BadSetting{u"RemoteHostname", kLong, MCT_E_BAD_PORT},
                      BadSetting{u"LocalIPAddress", kLong, MCT_E_BAD_PORT},
                      BadSetting{u"RemoteIPAddress", u"1.2.3",
                                 mvr::HresultFromSystemError(WSAEINVAL)},
                      BadSetting{u"RemoteIPAddress", u"255.255.255.255",
                                 mvr::HresultFromSystemError(WSAEINVAL)}));

// The attempt reports the sink's own failure code, and no setting after RemoteHostname is asked
// for.
TEST_F(OpenTest, FailedSettingReadFailsTheAttemptWithTheSinksCode) {
    sink_->FailSetting(u"RemoteHostname", MakeHresult(0x80070002));
    ASSERT_EQ(Open(), S_OK);
    EXPECT_TRUE(sink_->TraceWith(u"TryNo: 1, Error 0x80070002"));
    EXPECT_EQ(sink_->SettingsAsked().back(), u"RemoteHostname");
}

// Only the leading digits count, so "<port> (data)" opens on that port.
TEST_F(OpenTest, PortsWithTrailingTextUseTheirLeadingDigits) {
    sink_->SetSetting(u"LocalDataPortNumber", PortText(data_port_) + u" (data)");
    OpenReady();
}

TEST_F(OpenTest, StrangerOnTheDataPortIsRefusedAndTheExchangeStillGetsIn) {
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(exchange_.AcceptControl());
    // The refusal may reach the stranger before its own connect call has returned.
    auto stranger = mvr::peers::PeerSocket::ConnectTo(data_port_, "127.0.0.2");
    const auto refused = sink_->TraceWith(u"<127.0.0.2> refused");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(FAILED(refused->hr));
    // The stranger's connect may itself fail if the refusal came first, so the close is checked
    // only when it succeeded.
    if (stranger) {
        EXPECT_TRUE(stranger->WaitClosedByPeer());
    }
    EXPECT_TRUE(sink_->All(Call::connect).empty());

    ASSERT_TRUE(exchange_.ConnectData(data_port_));
    const auto connected = sink_->Next(Call::connect);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->hr, S_OK);
}

// The time-out starts at 30000; values of 100 or less are refused, while 101 up to the largest
// LONG are accepted and read back unchanged.
TEST_F(OpenTest, TimeoutAccessors) {
    LONG value = 0;
    EXPECT_EQ(transport_->get_Timeout(&value), S_OK);
    EXPECT_EQ(value, 30000);
    EXPECT_EQ(transport_->get_Timeout(nullptr), E_POINTER);
    struct Case {
        LONG put;
        HRESULT result;
    };
    for (const Case c : {Case{100, E_INVALIDARG}, Case{-5, E_INVALIDARG}, Case{101, S_OK},
                         Case{0x7FFFFFFF, S_OK}}) {
        EXPECT_EQ(transport_->put_Timeout(c.put), c.result) << c.put;
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(transport_->get_Timeout(&value), S_OK);
            EXPECT_EQ(value, c.put);
        }
    }
    // Each open takes the open's time-out.
    ASSERT_EQ(Open(4321), S_OK);
    EXPECT_EQ(transport_->get_Timeout(&value), S_OK);
    EXPECT_EQ(value, 4321);
}

// A null sink is refused outright with E_POINTER.
TEST_F(OpenTest, OpenWithoutASinkIsRefused) {
    EXPECT_EQ(transport_->OpenConnection(0, nullptr, 30000), E_POINTER);
}

} // namespace
} // namespace mvr4::server::rare::testing
