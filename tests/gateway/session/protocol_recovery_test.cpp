// A session restarted on a log that lost records: it goes on after the highest number the
// exchange sent and asks for the frames the log lost; and frames of its own it can no longer
// send again do not keep it resending to an exchange that insists on them.
#include "gateway/session/number_runs.h"
#include "quillion/store/unstored_numbers.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using mvr::text::Format;
using version_2_0::Message;
using version_2_0::RecordOrigin;

TEST(NumberRuns, RunsJoinSplitAndAreMetAndMissedAsNumbers) {
    NumberRuns runs;
    runs.Reset({{8, 12}, {4, 6}, {7, 7}, {20, 20}});
    EXPECT_EQ(runs.Runs(10), (std::vector<NumberRun>{{4, 12}, {20, 20}}));
    EXPECT_TRUE(runs.Meets({1, 4}));
    EXPECT_TRUE(runs.Meets({13, 25}));
    EXPECT_FALSE(runs.Meets({13, 19}));
    EXPECT_TRUE(runs.Take(8));
    EXPECT_FALSE(runs.Take(8));
    EXPECT_TRUE(runs.Take(20));
    EXPECT_EQ(runs.Runs(10), (std::vector<NumberRun>{{4, 7}, {9, 12}}));
    EXPECT_EQ(runs.Runs(1), (std::vector<NumberRun>{{4, 7}}));
    runs.Add({8, 8});
    EXPECT_EQ(runs.Runs(10), (std::vector<NumberRun>{{4, 12}}));

    EXPECT_EQ(MissingRuns({1, 2, 2, 5, 9}, 1, 10),
              (std::vector<NumberRun>{{3, 4}, {6, 8}, {10, 10}}));
    EXPECT_EQ(MissingRuns({}, 3, 4), (std::vector<NumberRun>{{3, 4}}));
    EXPECT_TRUE(MissingRuns({1, 2, 3}, 1, 3).empty());
    EXPECT_TRUE(MissingRuns({1}, 1, 0).empty());
}

class RecoveryTest : public LoggedSessionTest {
protected:
    void Received(std::uint32_t n, std::string text = "") {
        if (text.empty()) {
            text = "TB000A" + Format("%08u", n) + "reply";
        }
        Message record('A', 0, std::string_view(text), n, 1, 2);
        record.SetOrigin(RecordOrigin::data_received);
        ASSERT_NE(log_->Put(record), DataLog::npos);
    }
    void Sent(std::uint32_t n) {
        Message record('A', 0, mvr::text::Narrow(Order()), n, 1, 2);
        record.SetOrigin(RecordOrigin::data_sent);
        ASSERT_NE(log_->Put(record), DataLog::npos);
    }
    static std::string Frame(std::uint32_t n, char flag) {
        return ExchangeFrame(0, n, flag, kFirm, "TB000A" + Format("%08u", n) + "again");
    }
    // The control texts the session sent with `code`, without their control numbers.
    std::vector<std::string> SentWithCode(const std::string& code) const {
        std::vector<std::string> out;
        for (const auto& text : transport_->ControlSent()) {
            if (text.substr(4, 3) == code) {
                out.push_back(text.substr(11));
            }
        }
        return out;
    }
};

// Frames 4 to 6 and 9 of the exchange's were lost with the log's damage: the session
// answers with the highest number it received, asks for each run it lost, and takes the
// lost frames when they come again, once each, under their own numbers.
TEST_F(RecoveryTest, TheHighestNumberReceivedIsAnsweredAndTheLostOnesAreAskedFor) {
    for (const std::uint32_t n : {1, 2, 3, 7, 8, 10}) {
        Received(n);
    }
    // A received text with an order's code counts as received.
    Received(11, "MB000K" + std::string(16, 'x'));
    Establish(0, log_.get());
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 12u);
    EXPECT_EQ(reporter_->Count("Frames 4 to 6 received from the exchange are not in the log"), 1u)
        << reporter_->All();
    EXPECT_EQ(reporter_->Count("Frames 9 received from the exchange are not in the log"), 1u);
    EXPECT_EQ(SentWithCode("406"), (std::vector<std::string>{"00000011"}));
    EXPECT_EQ(SentWithCode("405"),
              (std::vector<std::string>{"0000000400000006", "0000000900000009"}));

    const auto before = owner_.Data().size();
    for (const std::uint32_t n : {4, 5, 7, 5, 6, 9, 11}) {
        ASSERT_EQ(transport_->DeliverData(Frame(n, 'Y')), S_OK);
    }
    const auto data = owner_.Data();
    ASSERT_EQ(data.size() - before, 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(data[before + i].sequence, (std::vector<std::uint32_t>{4, 5, 6, 9})[i]);
    }
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 12u);

    // Nothing lost any more: the next login asks for nothing.
    Deliver(ExchangeControl(NextExchangeControl(), 510, kFirm));
    Exchange(508, Format("%08u", protocol_->NextOutgoingData() - 1));
    owner_.RunTasks();
    EXPECT_EQ(SentWithCode("405").size(), 2u);
}

// Frame 2 of its own is lost to the log's damage: the first resend that needs it goes on
// without it and says so; when the exchange asks for it again, the session says once that
// manual recovery is needed and stops, and sends nothing more.
TEST_F(RecoveryTest, AFrameOfItsOwnThatIsLostAndAskedForAgainStopsTheSessionOnce) {
    Sent(1);
    Sent(3);
    Sent(4);
    Establish(0, log_.get());
    const auto before = transport_->DataSent().size();
    Exchange(509, "0000000200000004");
    owner_.RunTasks();
    EXPECT_EQ(transport_->DataSent().size() - before, 2u);
    EXPECT_EQ(reporter_->Count("No frames 2 to 2 in the cache; skipped"), 1u) << reporter_->All();
    EXPECT_EQ(stops_, 0);

    for (int round = 0; round < 3; ++round) {
        Exchange(509, "0000000200000004");
        owner_.RunTasks();
    }
    EXPECT_EQ(transport_->DataSent().size() - before, 2u);
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(reporter_->Count("The exchange asks again for frames 2, which cannot be sent "
                               "again"),
              1u)
        << reporter_->All();
    EXPECT_EQ(reporter_->Count("MANUAL SYNCHRONIZATION MUST BE DONE"), 1u);
}

// The log filled after frame 5 of the exchange's and order 4 of its own: frames 6 to 20,
// orders 5 to 9 and three control messages were refused and kept beside it, and after a
// restart frame 21 found room in it. The session goes on after all of them: it answers with
// 21, asks again only for frame 3, which damage lost, and numbers its next order 10.
TEST_F(RecoveryTest, NumbersTheFullLogCouldNotKeepAreTakenUpFromBesideIt) {
    for (const std::uint32_t n : {1, 2, 4, 5}) {
        Received(n);
    }
    for (const std::uint32_t n : {1, 2, 3, 4}) {
        Sent(n);
    }
    const auto refused = [&](std::uint32_t n, RecordOrigin origin, const std::string& text) {
        Message record('A', 0, std::string_view(text), n, 1, 2);
        record.SetOrigin(origin);
        NoteUnstored(*log_, record);
    };
    for (std::uint32_t n = 6; n <= 20; ++n) {
        refused(n, RecordOrigin::data_received, "TB000A" + Format("%08u", n) + "reply");
    }
    for (std::uint32_t n = 5; n <= 9; ++n) {
        refused(n, RecordOrigin::data_sent, mvr::text::Narrow(Order()));
    }
    refused(7, RecordOrigin::control_sent, "RO0007407");
    refused(8, RecordOrigin::control_sent, "RO0008406");
    refused(3, RecordOrigin::control_received, "RI0003510");
    Received(21);

    Make();
    ASSERT_EQ(protocol_->Initialize(log_.get()), S_OK);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 22u);
    EXPECT_EQ(protocol_->NextOutgoingData(), 10u);
    EXPECT_EQ(protocol_->LastOutgoingControl(), 2u);
    EXPECT_EQ(protocol_->ExpectedIncomingControl(), 2u);
    EXPECT_EQ(reporter_->Count("MVR__20261213.log.unstored says: orders up to 9 were sent, "
                               "frames 6 to 20 were received, control messages: 2 sent, 1 "
                               "received."),
              1u)
        << reporter_->All();
    EXPECT_EQ(reporter_->Count("Hole"), 0u);

    Establish(0, log_.get());
    EXPECT_EQ(SentWithCode("406"), (std::vector<std::string>{"00000021"}));
    EXPECT_EQ(SentWithCode("405"), (std::vector<std::string>{"0000000300000003"}));
    EXPECT_EQ(Send().second, 10u);
}

} // namespace
} // namespace session_test
