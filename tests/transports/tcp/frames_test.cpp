// Both framings on the wire: control frames out and in, data frames out and in, whole,
// split and coalesced, and the headers that are refused.
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "tcp_fixture.h"

#include <future>
#include <memory>
#include <thread>

namespace mvr4::server::rare::testing {
namespace {

using mvr::peers::DataFrame;
using mvr::peers::RawDataFrame;
using mvr::peers::SessionFrame;

class FramesTest : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        OpenReady();
    }
    // What the sink got: the frame widened plus one NUL inside the length.
    static std::u16string Delivered(std::string_view frame) { return Wide(frame) + u'\0'; }

    // Holds the socket thread in the sink, on a control frame from the exchange, until
    // `release` is set (or kSinkWait has passed).
    void HoldSocketThread(std::promise<void>& release) {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> in_sink = entered->get_future();
        sink_->OnControl([entered, released = release.get_future().share()] {
            entered->set_value();
            released.wait_for(kSinkWait);
        });
        ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 508, 4444)));
        ASSERT_EQ(in_sink.wait_for(kSinkWait), std::future_status::ready);
    }
};

TEST_F(FramesTest, ControlTextIsPaddedToThirtyOneBytes) {
    const std::string login = "0001407444412345678";
    ASSERT_EQ(login.size(), 19u);
    ASSERT_EQ(SendControl(Wide(login)), S_OK);
    const auto frame = exchange_.ReadControl();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, login + std::string(12, '\0'));
    // Two sends in a row each wait for their own frame.
    ASSERT_EQ(SendControl(u"0002406444400000001"), S_OK);
    ASSERT_EQ(SendControl(u"0003406444400000002"), S_OK);
    EXPECT_EQ(exchange_.ReadControl()->substr(0, 19), "0002406444400000001");
    EXPECT_EQ(exchange_.ReadControl()->substr(0, 19), "0003406444400000002");
}

TEST_F(FramesTest, SinkMaySendFromInsideAReport) {
    std::promise<HRESULT> answered;
    sink_->OnControl([&] { answered.set_value(SendControl(u"00024064444")); });
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 508, 4444)));
    const auto frame = exchange_.ReadControl();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 11), "00024064444");
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(kSinkWait), std::future_status::ready);
    EXPECT_EQ(result.get(), S_OK);
}

TEST_F(FramesTest, TextsThatWouldBeCutAreRefused) {
    EXPECT_EQ(SendControl(std::u16string(32, u'1')), KOV_E_BAD_ARGUMENT);
    EXPECT_EQ(SendData(std::u16string(704, u'x')), KOV_E_BAD_ARGUMENT);
    // The longest of each goes out whole.
    const std::u16string control(31, u'7');
    ASSERT_EQ(SendControl(control), S_OK);
    EXPECT_EQ(exchange_.ReadControl(), std::string(31, '7'));
    const std::string body(699, 'b');
    const std::string longest = DataFrame(body);
    ASSERT_EQ(longest.size(), 703u);
    ASSERT_EQ(SendData(Wide(longest)), S_OK);
    EXPECT_EQ(exchange_.ReadData(), longest);
}

TEST_F(FramesTest, OutgoingUnitsAreSentAsTheirLowByteUpToTheFirstNul) {
    std::u16string text = Wide(DataFrame(" 000000014444AB\x03"));
    text[17] = u'\x0141'; // low byte 'A'
    text += u'\0';
    text += u"never sent";
    ASSERT_EQ(SendData(text), S_OK);
    EXPECT_EQ(exchange_.ReadData(), DataFrame(" 000000014444AB\x03"));
}

TEST_F(FramesTest, ControlFrameArrivingInPiecesIsDeliveredOnce) {
    const std::string frame = mvr::peers::ExchangeControl(1, 510, 4444, "welcome");
    for (const auto& [offset, size] : {std::pair{0, 10}, {10, 10}, {20, 11}}) {
        ASSERT_TRUE(exchange_.SendControl(frame.substr(offset, size)));
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // separate segments
    }
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(2, 508, 4444)));
    const auto first = sink_->Next(Call::control);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, Delivered(frame));
    EXPECT_EQ(first->text.size(), 32u);
    const auto second = sink_->Next(Call::control);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, Delivered(mvr::peers::ExchangeControl(2, 508, 4444)));
}

TEST_F(FramesTest, DataFramesSplitOrCoalescedAreDeliveredOneByOne) {
    const std::string a = SessionFrame(1, 4444, "MA order one");
    const std::string b = SessionFrame(2, 4444, "MB order two", true);
    const std::string c = SessionFrame(3, 4444, std::string(600, 'z'));
    // Byte by byte, then three frames in one write.
    for (const char byte : a)
        ASSERT_TRUE(exchange_.SendData(std::string_view(&byte, 1)));
    ASSERT_TRUE(exchange_.SendData(b + c + a));
    for (const auto& expected : {a, b, c, a}) {
        const auto got = sink_->Next(Call::data);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, Delivered(expected));
    }
}

TEST_F(FramesTest, HeaderLengthsAtTheLimitsAreAccepted) {
    const std::string shortest = RawDataFrame("000", "x");
    const std::string longest = RawDataFrame("700", std::string(701, 'y'));
    ASSERT_TRUE(exchange_.SendData(shortest + longest));
    EXPECT_EQ(sink_->Next(Call::data)->text, Delivered(shortest));
    EXPECT_EQ(sink_->Next(Call::data)->text, Delivered(longest));
}

TEST_F(FramesTest, FramesFlowBothWaysAtOnce) {
    std::thread exchange_side([this] {
        for (std::uint32_t n = 1; n <= 200; ++n)
            ASSERT_TRUE(exchange_.SendData(SessionFrame(n, 4444, "CA broadcast")));
    });
    for (std::uint32_t n = 1; n <= 200; ++n)
        ASSERT_EQ(SendData(Wide(SessionFrame(n, 4444, "MA order"))), S_OK);
    exchange_side.join();
    for (std::uint32_t n = 1; n <= 200; ++n) {
        EXPECT_EQ(exchange_.ReadData(), SessionFrame(n, 4444, "MA order"));
        const auto got = sink_->Next(Call::data);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, Delivered(SessionFrame(n, 4444, "CA broadcast")));
    }
}

// An order does not wait behind a socket thread held up in a slow sink: its sender writes
// the frame itself, once and whole.
TEST_F(FramesTest, DataFrameGoesOutWhileTheSocketThreadIsHeld) {
    std::promise<void> release;
    ASSERT_NO_FATAL_FAILURE(HoldSocketThread(release));

    const std::string order = SessionFrame(1, 4444, "MB held socket thread");
    EXPECT_EQ(SendData(Wide(order)), S_OK);
    EXPECT_EQ(exchange_.ReadData(), order);
    release.set_value();
    EXPECT_TRUE(exchange_.Data().QuietFor(500)); // and only once
}

// A socket thread held up in a slow sink: a control send times out and its frame stays
// pending; the next send is refused rather than replacing it, and once the thread goes on
// the frame goes out once, whole.
TEST_F(FramesTest, TimedOutFrameIsNeitherReplacedNorCutNorRepeated) {
    ASSERT_EQ(transport_->put_Timeout(300), S_OK); // the control send's wait
    std::promise<void> release;
    ASSERT_NO_FATAL_FAILURE(HoldSocketThread(release));

    const std::string first = "0001406444400000001";
    const std::string second = "0002406444400000002";
    EXPECT_EQ(SendControl(Wide(first)), KOV_E_SEND_TIMEOUT);
    EXPECT_EQ(SendControl(Wide(second)), KOV_E_TOO_MANY_PENDING);
    release.set_value();

    EXPECT_EQ(exchange_.ReadControl(), first + std::string(12, '\0'));
    EXPECT_TRUE(exchange_.Control().QuietFor(500)); // and only once
    ASSERT_EQ(SendControl(Wide(second)), S_OK);
    EXPECT_EQ(exchange_.ReadControl(), second + std::string(12, '\0'));
}

class BadHeaderTest : public FramesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadHeaderTest, StopsTheLineAtOnce) {
    // A good frame first, then the bad header followed by bytes that must not be read
    // as a frame.
    const std::string good = SessionFrame(1, 4444, "MA fine");
    ASSERT_TRUE(exchange_.SendData(good + RawDataFrame(GetParam(), std::string(800, '9')) + good));
    EXPECT_EQ(sink_->Next(Call::data)->text, Delivered(good));
    const auto error = sink_->Next(Call::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->hr, MCT_E_BAD_LENGTH);
    EXPECT_EQ(error->text, u"recv error (header length)");
    EXPECT_EQ(SendData(Wide(good)), MCT_E_NOT_READY);
    EXPECT_EQ(SendControl(u"00014064444"), MCT_E_NOT_READY);
    EXPECT_EQ(sink_->All(Call::data).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Headers, BadHeaderTest,
                         ::testing::Values("701", "999", "00/", "abc", " 12", "-01"));

TEST_F(FramesTest, FailedDataReplyPutsTheLineInError) {
    sink_->SetDataReplyResult(E_FAIL);
    ASSERT_TRUE(exchange_.SendData(SessionFrame(1, 4444, "MA refused")));
    ASSERT_TRUE(sink_->Next(Call::data));
    // Sends are refused from then on; the exact moment follows the socket thread.
    ASSERT_TRUE(sink_->TraceWith(u"NewNetReply, ERROR_STATE"));
    EXPECT_EQ(SendData(Wide(SessionFrame(1, 4444, "MA"))), MCT_E_NOT_READY);
}

TEST_F(FramesTest, LoginPasswordNeverReachesTheTraces) {
    ASSERT_EQ(SendControl(u"0001407444453cr3tPw"), S_OK);
    const auto frame = exchange_.ReadControl();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 19), "0001407444453cr3tPw");
    ASSERT_TRUE(sink_->TraceWith(u"[CONTROL=<"));
    ASSERT_TRUE(sink_->TraceWith(u"[Message="));
    for (const auto& trace : sink_->All(Call::trace))
        EXPECT_EQ(trace.text.find(u"53cr3t"), std::u16string::npos);
}

} // namespace
} // namespace mvr4::server::rare::testing
