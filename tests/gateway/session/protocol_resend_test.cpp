// Orders kept in a real data log before they go out, a resend cache that holds only the
// newest frames and reads older ones back from the log, and floods of the exchange's
// requests that queue one task each.
#include "gateway/session/data_frame.h"
#include "interfaces/mct_results.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using mvr::text::Format;
using mvr::text::Narrow;
using version_2_0::Message;
using version_2_0::RecordOrigin;

class ResendTest : public LoggedSessionTest {
protected:
    // Sends an order that is kept in the log as the connection keeps it.
    std::pair<HRESULT, std::uint32_t> SendKept(std::u16string text = Order()) {
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        const auto keep = [&](std::u16string_view stamped, std::uint32_t n, std::uint64_t t) {
            Message record('A', cid_, stamped, n, 0, t);
            record.SetOrigin(RecordOrigin::data_sent);
            return log_->Put(record);
        };
        const HRESULT hr = protocol_->SendCTCIMessage('A', text, 0, sequence, transmitted, keep);
        return {hr, sequence};
    }
    // The records of orders in the log, by reference.
    std::vector<std::uint32_t> KeptOrders() const {
        std::vector<std::uint32_t> kept;
        for (auto it = log_->begin(); it != log_->end(); ++it) {
            const Message record = *it;
            if (record.Origin() == RecordOrigin::data_sent) {
                kept.push_back(record.Reference());
            }
        }
        return kept;
    }
    std::size_t FrameChars() const { return Order().size() + frame::kPayloadPosition + 1; }
};

// Memory holds four frames; every order still goes, and a resend from the first sends
// each under its number, the older ones read back from the log.
TEST_F(ResendTest, SendsPastTheMemoryBoundAndResendsOlderFramesFromTheLog) {
    resend_memory_bound_ = ResendCache::CostOfFrame(FrameChars()) * 4;
    Establish(0, log_.get());
    constexpr std::uint32_t kOrders = 25;
    for (std::uint32_t n = 1; n <= kOrders; ++n) {
        ASSERT_EQ(SendKept(), std::make_pair(S_OK, n));
    }
    EXPECT_EQ(protocol_->Cache().FramesInMemory(), 4u);
    const auto first_sent = transport_->DataSent();

    Exchange(509, "0000000100000025");
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size(), 2 * kOrders) << reporter_->All();
    for (std::uint32_t i = 0; i < kOrders; ++i) {
        std::string expected = first_sent[i];
        expected[4] = 'Y';
        EXPECT_EQ(data[kOrders + i], expected) << i + 1;
    }

    // A frame asked for again on its own goes as one rebuilt from the log.
    Exchange(540, "00000002");
    owner_.RunTasks();
    std::string rebuilt = first_sent[1];
    rebuilt[4] = '1';
    EXPECT_EQ(transport_->DataSent().back(), rebuilt);
}

// The moment the transport has the frame, the log holds its record: a process killed then
// loses nothing the exchange may have. A send that fails afterwards leaves both in place, and
// the order is answered as sent.
TEST_F(ResendTest, TheOrderIsInTheLogBeforeTheTransportHasIt) {
    Establish(0, log_.get());
    std::vector<std::vector<std::uint32_t>> kept_at_send;
    transport_->DuringSend([&](FakeTransport&) { kept_at_send.push_back(KeptOrders()); });
    ASSERT_EQ(SendKept(), std::make_pair(S_OK, 1u));
    transport_->ScriptData({MCT_E_NOT_READY});
    EXPECT_EQ(SendKept(), std::make_pair(S_OK, 2u));
    ASSERT_EQ(kept_at_send.size(), 2u);
    EXPECT_EQ(kept_at_send[0], std::vector<std::uint32_t>{1});
    EXPECT_EQ(kept_at_send[1], (std::vector<std::uint32_t>{1, 2}));
    EXPECT_FALSE(protocol_->CachedFrame(2).empty());
}

TEST_F(ResendTest, AFloodOfRetransmitRequestsQueuesOneResend) {
    Establish();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Send().first, S_OK);
    }
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) {
        Exchange(509, i % 2 == 0 ? "0000000200000003" : "0000000100000003");
    }
    EXPECT_EQ(owner_.PendingTasks(), 1u);
    EXPECT_EQ(reporter_->Count("There are lost messages in CTCI. From"), kFloodReportBurst);
    EXPECT_FALSE(protocol_->Synchronised());
    const auto before = transport_->DataSent().size();
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size() - before, 3u); // from the lowest asked for, once
    EXPECT_EQ(data[before].substr(4, 9), "Y00000001");
    EXPECT_EQ(reporter_->Count(Format("%d requests of the exchange joined one", kFlood - 1)), 1u)
        << reporter_->All();
    EXPECT_TRUE(protocol_->Synchronised());
}

// Each kind of request joins its own kind while it waits: a resend and the 508's answer
// after it, one retransmission of the widest gap, and each frame asked for once.
TEST_F(ResendTest, RequestsThatWaitTakeInTheOnesThatFollow) {
    Establish();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Send().first, S_OK);
    }
    const auto data_before = transport_->DataSent().size();
    const auto control_before = transport_->ControlSent().size();
    Exchange(509, "0000000400000005");
    for (int i = 0; i < 50; ++i) {
        Exchange(508, "00000002");
        Exchange(540, "00000005");
    }
    for (std::uint32_t n = 3; n < 100; ++n) {
        ASSERT_EQ(transport_->DeliverData(ExchangeFrame(0, n, ' ', kFirm, "TBgap")), S_OK);
    }
    EXPECT_EQ(owner_.PendingTasks(), 3u);
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size() - data_before, 4u); // 3 to 5 once, then 5 on its own
    EXPECT_EQ(data[data_before].substr(4, 9), "Y00000003");
    EXPECT_EQ(data.back().substr(5, 8), "00000005");
    const auto control = transport_->ControlSent();
    ASSERT_EQ(control.size() - control_before, 2u);
    EXPECT_EQ(control[control_before].substr(4), "406123400000000");
    EXPECT_EQ(control[control_before + 1].substr(4), "40512340000000100000099");
}

// A day's log kept by how each record came: received texts count as received whatever
// their code (an order code among them), and only the session's own orders are resent.
TEST_F(ResendTest, ARestartCountsEachRecordByHowItWasKept) {
    const auto put = [&](RecordOrigin origin, std::uint8_t user, std::string text,
                         std::uint32_t reference) {
        Message record(user, 0, std::string_view(text), reference, 1, 2);
        record.SetOrigin(origin);
        ASSERT_NE(log_->Put(record), DataLog::npos);
    };
    put(RecordOrigin::control_sent, '@', "RO00014071234********", 0);
    put(RecordOrigin::control_received, '@', "RI00015101234", 1);
    put(RecordOrigin::data_sent, 'A', "MB013A" + std::string(10, 'x') + "000001tail", 1);
    put(RecordOrigin::data_received, '?', "ZZunknown code", 1);
    put(RecordOrigin::data_received, 'K', "UR000Kuser record", 2);
    put(RecordOrigin::data_received, 'K', "MB000K" + std::string(10, 'y') + "000007tail", 3);
    put(RecordOrigin::data_received, 'A', "TB013Areply", 4);
    // A received text that reads like a stored control message is still a data message.
    put(RecordOrigin::data_received, '?', "RI0009510", 5);

    Make();
    ASSERT_EQ(protocol_->Initialize(log_.get()), S_OK);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 6u);
    EXPECT_EQ(protocol_->NextOutgoingData(), 2u);
    EXPECT_EQ(protocol_->ExpectedIncomingControl(), 2u);
    EXPECT_EQ(protocol_->LastOutgoingControl(), 1u);
    EXPECT_EQ(Narrow(protocol_->CachedFrame(1)).substr(17, 2), "MB");
    EXPECT_TRUE(protocol_->CachedFrame(3).empty());
    EXPECT_EQ(reporter_->Count("Hole"), 0u) << reporter_->All();
}

} // namespace
} // namespace session_test
