// Orders out and frames in through a scripted transport: numbering, stamping, the rules
// for a send the transport refuses, incoming sequence checks and who a message is for.
#include "interfaces/mct_results.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using mvr::text::Format;
using mvr::text::Narrow;

class DataTest : public SessionTest {};

TEST_F(DataTest, OrdersAreStampedNumberedFramedAndCached) {
    for (const std::uint8_t cid : {0, 1, 2}) {
        Establish(cid);
        std::u16string text = Order(100);
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        ASSERT_EQ(protocol_->SendCTCIMessage('K', text, 5, sequence, transmitted), S_OK);
        EXPECT_EQ(sequence, 1u);
        EXPECT_NE(transmitted, 0u);
        EXPECT_EQ(Narrow(text.substr(3, 3)), "13K");
        EXPECT_EQ(Narrow(text.substr(16, 6)), "000001");
        const std::string expected_length = cid == 2 ? "03H" : "113";
        const std::string frame = transport_->DataSent().at(0);
        EXPECT_EQ(frame, "\x01" + expected_length + " 000000011234" + Narrow(text) + "\x03");
        EXPECT_EQ(Narrow(protocol_->CachedFrame(1)), frame);
        const auto data = owner_.Data();
        ASSERT_EQ(data.size(), 1u);
        EXPECT_TRUE(data[0].sent);
        EXPECT_EQ(data[0].sequence, 1u);
        EXPECT_EQ(data[0].text, Narrow(text));
    }
}

TEST_F(DataTest, TextsThatCannotBeFramedAreRefusedUnstamped) {
    Establish(0);
    std::u16string with_nul = Order(30);
    with_nul[25] = u'\0';
    for (std::u16string text : {Order(0), Order(21), Order(987), with_nul}) {
        const std::u16string before = text;
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        EXPECT_EQ(protocol_->SendCTCIMessage('A', text, 0, sequence, transmitted), E_INVALIDARG)
            << text.size();
        EXPECT_EQ(text, before);
    }
    EXPECT_EQ(Send(Order(22)).first, S_OK);
    EXPECT_EQ(Send(Order(986)).first, S_OK);
    EXPECT_TRUE(transport_->DataSent().size() == 2u);
}

TEST_F(DataTest, NoOrderLeavesUnlessTheSessionIsUsable) {
    Establish();
    Exchange(500);
    EXPECT_EQ(Send().first, KOV_E_CONNECTION);
    Exchange(501);
    EXPECT_EQ(Send().first, S_OK);
    ASSERT_EQ(protocol_->Disconnect(false), S_OK); // logs out, waits for the answer
    EXPECT_EQ(Send().first, KOV_E_CONNECTION);
}

// Whatever a send gives, a frame that took its number keeps it and its place in the cache:
// the next 508 settles it by resending it under that number, and no other frame takes it.
// So one the line did not take is answered as sent (and reported); only a frame the
// transport refuses for itself, which no resend can take out, is refused.
TEST_F(DataTest, AFailedSendKeepsItsNumberAndItsFrame) {
    Establish();
    struct Case {
        HRESULT transport;
        HRESULT answer;
    };
    constexpr Case kCases[] = {{MCT_E_NOT_READY, S_OK},
                               {KOV_E_SEND_TIMEOUT, S_OK},
                               {KOV_E_BAD_ARGUMENT, KOV_E_BAD_ARGUMENT}};
    for (const Case& c : kCases) {
        transport_->ScriptData({c.transport});
        const auto [hr, number] = Send();
        EXPECT_EQ(hr, c.answer) << number;
        EXPECT_FALSE(protocol_->CachedFrame(number).empty()) << number;
    }
    EXPECT_EQ(Send(), std::make_pair(S_OK, 4u));
    EXPECT_EQ(reporter_->Count("Cache has more messages than expected"), 0u);
    EXPECT_EQ(reporter_->Count("is kept but the line did not take it <0x"), 2u) << reporter_->All();
    // The administrators hear of each order answered as sent.
    std::vector<std::uint32_t> told;
    for (const auto& data : owner_.Data()) {
        told.push_back(data.sequence);
    }
    EXPECT_EQ(told, (std::vector<std::uint32_t>{1, 2, 4}));

    const auto before = transport_->DataSent().size();
    Exchange(508, "00000000");
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size() - before, 4u);
    EXPECT_EQ(data[before].substr(4, 9), "Y00000001");
    EXPECT_EQ(data[before + 1].substr(4, 9), "Y00000002");
}

TEST_F(DataTest, ResendSkipsEntriesWithoutAFrame) {
    SetDword(Private(u"CTCI").get(), u"DataOutSeqNumberOffset", 3);
    Establish();
    ASSERT_EQ(Send(), std::make_pair(S_OK, 3u));
    ASSERT_EQ(Send(), std::make_pair(S_OK, 4u));
    const auto before = transport_->DataSent().size();
    Exchange(509, "0000000100000004");
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size() - before, 2u); // 1 and 2 were never sent: skipped, never empty
    EXPECT_EQ(data[before].substr(4, 9), "Y00000003");
    EXPECT_EQ(reporter_->Count("No frames 1 to 2 in the cache; skipped"), 1u);
}

TEST_F(DataTest, IncomingNumbersAreCheckedAgainstTheExpectedOne) {
    Establish();
    const auto frame = [](std::uint32_t n, char flag) {
        return ExchangeFrame(0, n, flag, kFirm, "TBx" + Format("%05u", n) + "zz");
    };
    ASSERT_EQ(transport_->DeliverData(frame(1, ' ')), S_OK);
    ASSERT_EQ(transport_->DeliverData(frame(2, ' ')), S_OK);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 3u);

    // A gap: dropped, and the missing range asked for.
    ASSERT_EQ(transport_->DeliverData(frame(5, ' ')), S_OK);
    owner_.RunTasks();
    EXPECT_EQ(transport_->ControlSent().back().substr(4), "40512340000000300000005");
    EXPECT_EQ(owner_.Data().size(), 2u);

    // The exchange's resent frames are taken in order.
    ASSERT_EQ(transport_->DeliverData(frame(3, 'Y')), S_OK);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 4u);

    // An old number with 'Y' is ignored; without it the service stops and it is delivered.
    ASSERT_EQ(transport_->DeliverData(frame(2, 'Y')), S_OK);
    EXPECT_EQ(owner_.Data().size(), 3u);
    EXPECT_EQ(stops_, 0);
    ASSERT_EQ(transport_->DeliverData(frame(2, ' ')), S_OK);
    EXPECT_EQ(stops_, 1);
    const auto data = owner_.Data();
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data.back().sequence, 3u);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 4u);
}

TEST_F(DataTest, EachMessageGoesToTheBrokerItNames) {
    struct Case {
        const char* payload;
        std::uint8_t user;
    };
    const Case cases[] = {
        {"TB000Kxxxxxx", 'K'}, // a reply names its broker at position 5
        {"TB000 xxxxxx", '?'}, // blank: every broker
        {"CA000Kxxxxxx", '?'}, // broadcasts go to every broker
        {"CS000Kxxxxxx", '?'}, {"UR000Kxxxxxx", '?'}, {"ZZ000Kxxxxxx", '?'}, // unknown kind
        {"TB00", '?'}, // too short to name one
    };
    for (const std::uint8_t cid : {0, 1, 2}) {
        Establish(cid);
        std::uint32_t n = 1;
        for (const auto& c : cases) {
            ASSERT_EQ(transport_->DeliverData(ExchangeFrame(cid, n++, ' ', kFirm, c.payload)),
                      S_OK);
            const auto data = owner_.Data();
            ASSERT_FALSE(data.empty());
            EXPECT_EQ(data.back().user_id, c.user) << c.payload << " cid " << int{cid};
            EXPECT_EQ(data.back().text, c.payload);
            EXPECT_FALSE(data.back().sent);
        }
    }
}

TEST_F(DataTest, MalformedFramesAreRefusedWithAReport) {
    Establish();
    const std::string good = ExchangeFrame(0, 1, ' ', kFirm, "TBabc");
    for (const std::string& bad :
         {std::string(), std::string("\x01"), good.substr(0, good.size() - 1) + "xx",
          std::string("\x01") + "005 00000001"}) {
        EXPECT_EQ(transport_->DeliverData(bad), S_OK);
    }
    EXPECT_TRUE(owner_.Data().empty());
    EXPECT_EQ(reporter_->Count("refused"), 4u);
    EXPECT_EQ(protocol_->ExpectedIncomingData(), 1u);
    EXPECT_EQ(transport_->DeliverData(good), S_OK);
    EXPECT_EQ(owner_.Data().size(), 1u);
}

} // namespace
} // namespace session_test
