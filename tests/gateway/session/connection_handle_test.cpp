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

} // namespace
} // namespace connection_test
