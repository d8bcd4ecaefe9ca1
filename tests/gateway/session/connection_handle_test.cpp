// What a connection does with the messages its session sends and receives: control
// messages stored as RO always and RI only when asked, status after each control message,
// orders told to the administrators with bit 31 set, received messages to their broker.
#include "connection_fixture.h"

namespace connection_test {
namespace {

class HandleTest : public ConnectionTest {
protected:
    std::vector<std::string> StoredControl() const {
        std::vector<std::string> texts;
        for (const auto& record : Records()) {
            if (record.UserId() == version_2_0::Message::kControlUser) {
                texts.push_back(record.Text().substr(0, 9));
            }
        }
        return texts;
    }
};

TEST_F(HandleTest, SentControlIsAlwaysStoredReceivedOnlyWhenAsked) {
    for (const DWORD store_received : {0u, 1u}) {
        SetDword(Section(u"CTCI").get(), u"StoreControlMessages", store_received);
        std::filesystem::remove(dir_ / "data.log");
        Establish();
        // LOGIN and LASTRECVD sent; 510 and 508 received.
        const std::vector<std::string> expected =
            store_received
                ? std::vector<std::string>{"RO0001407", "RI0001510", "RI0002508", "RO0002406"}
                : std::vector<std::string>{"RO0001407", "RO0002406"};
        EXPECT_EQ(StoredControl(), expected) << store_received;
        connection_.reset();
        transports_.clear();
        exchange_control_ = 1;
    }
}

TEST_F(HandleTest, StatusFollowsEveryControlMessageShowingTheStateBeforeIt) {
    Establish();
    const auto control = book_->Control();
    ASSERT_EQ(control.size(), 4u);
    EXPECT_TRUE(control[0].second); // LOGIN sent
    EXPECT_FALSE(control[1].second);
    EXPECT_EQ(control[1].first.substr(4, 3), "510");
    // Two ticks, then one status per control message; usable only after 406 went out.
    EXPECT_EQ(book_->Status(), (std::vector<std::string>{"SRDCNKOV", "SRDCNKOV", "SRDCNKOV",
                                                         "SRDCNKOV", "SRDCNKOV", "SRDCNKOV"}));
    ExchangeSays(503);
    EXPECT_EQ(book_->Status().back(), "SRCONKOV");
}

TEST_F(HandleTest, SentOrdersGoToAdministratorsReceivedMessagesToTheirBroker) {
    Establish();
    const Sent sent = SendOrder(Order(), 'K');
    ASSERT_EQ(sent.hr, S_OK);
    auto admin = book_->AdminData();
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_TRUE(admin[0].sent);
    EXPECT_EQ(admin[0].reference, sent.sequence | 0x80000000u);
    EXPECT_TRUE(book_->Brokers().empty());

    std::string broadcast(40, 'b');
    broadcast.replace(0, 2, "CA");
    broadcast[5] = 'K';
    ExchangeData(Reply('3'));
    ExchangeData(broadcast);
    const auto brokers = book_->Brokers();
    ASSERT_EQ(brokers.size(), 2u);
    EXPECT_EQ(brokers[0].user_id, 'A');
    EXPECT_EQ(brokers[0].reference, 1u);
    EXPECT_EQ(brokers[1].user_id, '?');
    admin = book_->AdminData();
    ASSERT_EQ(admin.size(), 3u);
    EXPECT_FALSE(admin[2].sent);
    EXPECT_EQ(admin[2].reference, 2u);

    const auto records = Records();
    ASSERT_GE(records.size(), 3u);
    const auto stored_order = std::find_if(
        records.begin(), records.end(), [](const auto& r) { return r.Type() == EXCHANGE_KIND_MB; });
    ASSERT_NE(stored_order, records.end());
    EXPECT_EQ(stored_order->UserId(), 'K');
    EXPECT_EQ(stored_order->Reference(), sent.sequence);
    EXPECT_EQ(stored_order->ConnectionId(), 0);
}

// Each record says how it was kept, so a restart never has to guess from a text's code.
TEST_F(HandleTest, EveryRecordSaysHowItWasKept) {
    using version_2_0::RecordOrigin;
    SetDword(Section(u"CTCI").get(), u"StoreControlMessages", 1);
    Establish();
    ASSERT_EQ(SendOrder().hr, S_OK);
    ExchangeData("MB000K" + std::string(30, 'x')); // an order's code, from the exchange
    std::vector<std::pair<std::string, RecordOrigin>> kept;
    for (const auto& record : Records()) {
        kept.emplace_back(record.Text().substr(0, 2) == "RO" || record.Text().substr(0, 2) == "RI"
                              ? record.Text().substr(0, 9)
                              : record.Text().substr(0, 2),
                          record.Origin());
    }
    const std::vector<std::pair<std::string, RecordOrigin>> expected = {
        {"RO0001407", RecordOrigin::control_sent},
        {"RI0001510", RecordOrigin::control_received},
        {"RI0002508", RecordOrigin::control_received},
        {"RO0002406", RecordOrigin::control_sent},
        {"MB", RecordOrigin::data_sent},
        {"MB", RecordOrigin::data_received}};
    EXPECT_EQ(kept, expected);
}

// At the moment the transport has the frame, the data log (as a process started after a
// kill would open it) holds the order's record under its number, and the message id is
// that record's offset.
TEST_F(HandleTest, AnOrderIsInTheDataLogBeforeItLeaves) {
    Establish();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found; // (reference, offset)
    Transport()->DuringSend([&](FakeTransport&) {
        const DataLog reopened(quillion::read_only, log_->Path());
        for (auto it = reopened.begin(); it != reopened.end(); ++it) {
            const version_2_0::Message record = *it;
            if (record.Origin() == version_2_0::RecordOrigin::data_sent) {
                found.emplace_back(record.Reference(), it.Position());
            }
        }
    });
    const Sent sent = SendOrder();
    ASSERT_EQ(sent.hr, S_OK);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, sent.sequence);
    EXPECT_EQ(found[0].second, sent.message_id);
}

// The stored record holds the text exactly as exchanged, a NUL in it included.
TEST_F(HandleTest, ANulInsideAReceivedTextIsStoredWhole) {
    Establish();
    std::string text = "CA" + std::string(77, 'c');
    text[20] = '\0';
    ExchangeData(text);
    const auto records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Text(), text);
    ASSERT_FALSE(book_->Brokers().empty());
    EXPECT_EQ(book_->Brokers().back().text, text);
}

} // namespace
} // namespace connection_test
