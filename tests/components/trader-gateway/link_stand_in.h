#pragma once
// The trader component against the gateway stand-in in another process, whose answers a
// test scripts while both run (settings of the service key, read on every call).
#include "platform/eventlog/eventlog.h"
#include "tests/components/trader-gateway/trader_fixture.h"
#include "tests/gateway/service/broker/gateway_fixture.h"

#include <unistd.h>

namespace mvr::trader::test {

// The gateway stand-in, sharing the trader's registry and event log: it is set up after
// the trader's temporary directory took over those variables.
class LinkStandIn final : public mvr4::server::test::GatewayTest {
public:
    void TestBody() override {}
    using GatewayTest::ConfigureClients;
    using GatewayTest::Recorded;
    using GatewayTest::SetServiceNumber;
    using GatewayTest::SetServiceText;
    using GatewayTest::StartGateway;
    void Stop() { TearDown(); }
};

class LinkStandInTest : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        stand_in_.ConfigureClients(mvr4::server::test::Endpoint::unix_socket);
        char host[256] = {};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        stand_in_.SetServiceText(u"ValidClients", std::string(host) + "_S1:1");
        SetString(kTraderSection, u"KOV_Server", u"gw");
        ConfigureStandIn();
        stand_in_.StartGateway(mvr4::server::test::Endpoint::unix_socket);
    }
    void TearDown() override {
        TraderTest::TearDown();
        stand_in_.Stop();
    }

    // Settings the stand-in reads when it starts.
    virtual void ConfigureStandIn() {}

    std::size_t RecordedStarting(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& line : stand_in_.Recorded())
            if (line.starts_with(prefix))
                ++n;
        return n;
    }
    // Waits until the stand-in has recorded `more` further lines starting with `prefix`.
    bool AwaitMoreRecorded(const std::string& prefix, std::size_t more) {
        const std::size_t from = RecordedStarting(prefix);
        return WaitFor([&] { return RecordedStarting(prefix) >= from + more; });
    }
    // The trader's warnings and errors reach the event log; those whose text holds `part`.
    std::size_t TraderEvents(const std::string& type, const std::string& part) const {
        std::size_t n = 0;
        for (const auto& e : mvr::eventlog::ReadEntries(event_log_))
            if (e.type == type && e.text.find(part) != std::string::npos)
                ++n;
        return n;
    }
    // Every MsgSeqNum the client was sent, in sending order.
    std::vector<std::uint32_t> SentNumbers() const {
        std::vector<std::uint32_t> numbers;
        for (const auto& m : hook_->Messages())
            if (m.Get(34))
                numbers.push_back(m.Seq());
        return numbers;
    }

    LinkStandIn stand_in_;
};

} // namespace mvr::trader::test
