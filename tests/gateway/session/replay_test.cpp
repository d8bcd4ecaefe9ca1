// The start-of-day replay from a real data log written by the data-log code.
#include "session_fixture.h"

namespace session_test {
namespace {

using mvr::text::Format;
using mvr4::server::version_2_0::Message;

// Writes records straight into the log with user 'A', so that a session replays them at
// Initialize.
class ReplayTest : public LoggedSessionTest {
protected:
    // The ASSERT ends only this helper, and gtest records the failure.
    void Put(std::uint8_t cid, const std::string& text, std::uint32_t reference) {
        ASSERT_NE(log_->Put(Message('A', cid, std::string_view(text), reference, 1, 2)),
                  DataLog::npos);
    }
    // OrderText(5) is "MB013A0000000005000005tail", 26 characters, so its frame's length field is
    // 26 + 13 = "039".
    static std::string OrderText(std::uint32_t n) {
        return "MB013A" + Format("%010u", n) + Format("%06u", n) + "tail";
    }
    // Each order's reference is its number, so the order of the log can differ from the order of
    // the numbers.
    void Orders(std::initializer_list<std::uint32_t> numbers) {
        for (const std::uint32_t n : numbers) {
            Put(0, OrderText(n), n);
        }
    }
};

TEST_F(ReplayTest, ADayInOrderRestoresEveryCounterAndTheCache) {
    Orders({1, 2, 3});
    Put(0, "TBreply one", 1);
    Put(0, "TBreply two", 2);
    Put(0, "RI00015101234", 1);
    for (std::uint32_t i = 0; i < 3; ++i) {
        Put(0, "RO" + Format("%04u", i) + "4071234********", i);
    }
    // Records of connection 1 must not move connection 0's counters.
    Put(1, OrderText(7), 7); // another connection's
    Put(1, "TBother", 9);

    Make();
    ASSERT_EQ(protocol_->Initialize(log_.get()), S_OK);
    // Three orders make the next number 4, two replies expect 3 next, and one RI record expects
    // control 2.
    EXPECT_EQ(protocol_->NextOutgoingData(), 4u);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 3u);
    EXPECT_EQ(protocol_->ExpectedIncomingControl(), 2u);
    EXPECT_EQ(protocol_->LastOutgoingControl(), 3u);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // The rebuilt frame is SOH, length, flag '1', the 8-digit number, the firm, the order and
        // ETX.
        EXPECT_EQ(mvr::text::Narrow(protocol_->CachedFrame(n)),
                  "\x01" + Format("%03u", OrderText(n).size() + 13) + "1" + Format("%08u", n) +
                      "1234" + OrderText(n) + "\x03");
    }
    EXPECT_EQ(reporter_->Count("Hole"), 0u) << reporter_->All();
}

TEST_F(ReplayTest, FramesOfTheDayAreResentUnderTheirNumbers) {
    Orders({1, 2});
    Establish(0, log_.get());
    ASSERT_EQ(Send().second, 3u);
    const auto before = transport_->DataSent().size();
    // A 509 for 1 to 3 resends all three, the older two rebuilt from the log with flag 'Y'.
    Exchange(509, "0000000100000003");
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size() - before, 3u);
    EXPECT_EQ(data[before], "\x01" + Format("%03u", OrderText(1).size() + 13) + "Y00000001" +
                                "1234" + OrderText(1) + "\x03");
}

TEST_F(ReplayTest, OrdersOutOfOrderLandAtTheirOwnNumbers) {
    // Logged as 1, 2, 4, 3, 5; each must still be cached under its own number.
    Orders({1, 2, 4, 3, 5});
    Make();
    ASSERT_EQ(protocol_->Initialize(log_.get()), S_OK);
    EXPECT_EQ(protocol_->NextOutgoingData(), 6u);
    for (std::uint32_t n = 1; n <= 5; ++n) {
        EXPECT_EQ(protocol_->CachedFrame(n).substr(5, 8), mvr::text::Widen(Format("%08u", n)));
    }
    EXPECT_EQ(reporter_->Count("Hole"), 0u) << reporter_->All();
}

TEST_F(ReplayTest, EachRunOfMissingNumbersIsReportedOnce) {
    // Gaps 3–4 and 7–8 each give a single report, and numbering still continues from 10.
    Orders({1, 2, 5, 6, 9});
    Make();
    ASSERT_EQ(protocol_->Initialize(log_.get()), S_OK);
    EXPECT_EQ(protocol_->NextOutgoingData(), 10u);
    EXPECT_EQ(reporter_->Count("Hole at"), 2u) << reporter_->All();
    EXPECT_EQ(reporter_->Count("Hole at: 3 to 4."), 1u);
    EXPECT_EQ(reporter_->Count("Hole at: 7 to 8."), 1u);
}

// A 540 for a frame that was sent but whose record the log lost (a damaged stretch) says
// so; one for a number never sent says that.
TEST_F(ReplayTest, AFrameWhoseRecordWasLostIsNotResentAndSaysSo) {
    // Frame 3 lies below the highest order sent, so it counts as sent but lost; 9 lies beyond it,
    // so it was never sent. Neither request puts anything on the line.
    Orders({1, 2, 4});
    Establish(0, log_.get());
    const auto before = transport_->DataSent().size();
    Exchange(540, "00000003");
    owner_.RunTasks();
    EXPECT_EQ(reporter_->Count("Frame 3 was sent, but its record in the data log was lost; "
                               "nothing resent"),
              1u)
        << reporter_->All();
    EXPECT_EQ(reporter_->Count("No frame 3"), 0u);
    Exchange(540, "00000009");
    owner_.RunTasks();
    EXPECT_EQ(reporter_->Count("No frame 9 was sent; nothing resent"), 1u);
    EXPECT_EQ(transport_->DataSent().size(), before);
}

TEST_F(ReplayTest, AReferenceFarBeyondTheDayIsRefused) {
    // 50,000,000 is reported and skipped, so the count continues from 3 to 4.
    Orders({1, 2, 50'000'000, 3});
    Make();
    ASSERT_EQ(protocol_->Initialize(log_.get()), S_OK);
    EXPECT_EQ(protocol_->NextOutgoingData(), 4u);
    EXPECT_EQ(reporter_->Count("reference 50000000"), 1u) << reporter_->All();
}

} // namespace
} // namespace session_test
