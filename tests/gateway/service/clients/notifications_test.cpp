// Who gets what: the producers' records reach the right slots, in order per client,
// without ever waiting for a client; failed, slow and hung clients are cut off.
#include "tests/gateway/service/clients/book_fixture.h"

#include <atomic>
#include <thread>

namespace mvr4::server::test {
namespace {

using namespace std::chrono_literals;

class NotificationTest : public BookFixture {
protected:
    // Brokers on '1' and '2', an administrator on '3', an idle machine on '4'.
    UserBook& Book(UserBookOptions options = {}) {
        auto& book = LoadedBook({u"B1:1", u"B2:2", u"ADM:3", u"IDLE:4"}, std::move(options));
        std::uint8_t id = 0;
        EXPECT_EQ(book.Register(nullptr, u"B1", false, broker1_.Get(), nullptr, id), S_OK);
        EXPECT_EQ(book.Register(nullptr, u"B2", false, broker2_.Get(), nullptr, id), S_OK);
        EXPECT_EQ(book.Register(nullptr, u"ADM", true, nullptr, admin_.Get(), id), S_OK);
        EXPECT_TRUE(admin_->WaitFor(1, CallType::user));
        return book;
    }

    mvr::ComPtr<RecordingSink> broker1_ = RecordingSink::Create();
    mvr::ComPtr<RecordingSink> broker2_ = RecordingSink::Create();
    mvr::ComPtr<RecordingSink> admin_ = RecordingSink::Create();
};

TEST_F(NotificationTest, ExchangeMessagesReachTheirBrokers) {
    auto& book = Book();
    book.NotifyBrokersCTCI('?', 0, u"CA everyone", 1, 10, 20);
    book.NotifyBrokersCTCI('1', 1, u"TB for one", 2, 11, 21);
    for (const int nobody : {int{'z'}, int{'#'}, int{'4'}, int{'9'}, 200}) {
        book.NotifyBrokersCTCI(static_cast<std::uint8_t>(nobody), 0, u"TB for nobody", 3, 0, 0);
    }
    book.NotifyBrokersCTCI('2', 2, u"TB last", 4, 12, 22);
    ASSERT_TRUE(broker2_->WaitFor(2));
    ASSERT_TRUE(broker1_->WaitFor(2));
    const auto one = broker1_->Calls();
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].text, u"CA everyone");
    EXPECT_EQ(one[1].text, u"TB for one");
    EXPECT_EQ(one[1].connection, 1);
    EXPECT_EQ(one[1].reference, 2u);
    EXPECT_EQ(one[1].first_time, 11u);  // creation
    EXPECT_EQ(one[1].second_time, 21u); // transmission
    const auto two = broker2_->Calls();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].text, u"TB last");
    EXPECT_EQ(admin_->Count(CallType::ctci_message), 0u);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(NotificationTest, AdministratorsGetDataControlAndErrors) {
    auto& book = Book();
    book.NotifyAdminsData(0, u"MB order", 0x80000007U, true, 100, 200);
    book.NotifyAdminsData(1, u"TB reply", 8, false, 101, 201);
    book.NotifyAdminsCCM(2, u"control", true, 300);
    book.NotifyAdminsError(u"trouble", E_FAIL);
    book.BroadcastKOVMessage(u"SRCONKOV");
    ASSERT_TRUE(admin_->WaitFor(1 + 4));
    const auto data = admin_->Calls(CallType::data_message);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].reference, 0x80000007U);
    EXPECT_EQ(data[0].number, -1); // sent
    EXPECT_EQ(data[0].first_time, 0u);
    EXPECT_EQ(data[0].second_time, 100u); // the creation time, last
    EXPECT_EQ(data[1].number, 0);
    EXPECT_EQ(data[1].connection, 1);
    const auto ccm = admin_->Calls(CallType::ccm_message);
    ASSERT_EQ(ccm.size(), 1u);
    EXPECT_EQ(ccm[0].number, 1);
    EXPECT_EQ(ccm[0].second_time, 300u);
    const auto errors = admin_->Calls(CallType::kov_error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].number, E_FAIL);
    ASSERT_TRUE(broker1_->WaitFor(1, CallType::kov_message));
    EXPECT_EQ(broker1_->Count(CallType::data_message), 0u);
    EXPECT_EQ(admin_->Count(CallType::kov_message), 0u);
}

TEST_F(NotificationTest, AFailedSinkGetsNothingMoreUntilItRegistersAgain) {
    auto& book = Book();
    broker1_->Answer(E_FAIL);
    book.NotifyBrokersCTCI('1', 0, u"first", 1, 0, 0);
    ASSERT_TRUE(broker1_->WaitFor(1));
    for (int i = 0; i < 3000 && book.IsConnectionOK('1', false) == S_OK; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(book.IsConnectionOK('1', false), KOV_E_CALLBACK_ERROR);
    book.NotifyBrokersCTCI('?', 0, u"missed", 2, 0, 0);
    book.BroadcastKOVMessage(u"missed too");
    broker1_->Answer(S_OK);
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"B1", false, broker1_.Get(), nullptr, id), S_OK);
    EXPECT_EQ(book.IsConnectionOK('1', false), S_OK);
    book.NotifyBrokersCTCI('?', 0, u"again", 3, 0, 0);
    ASSERT_TRUE(broker1_->WaitFor(2));
    const auto calls = broker1_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].text, u"again");
    ASSERT_TRUE(broker2_->WaitFor(3));
}

TEST_F(NotificationTest, ARecordForARoleThatLeftIsDroppedAtDelivery) {
    auto& book = Book();
    broker1_->Hold();
    book.NotifyBrokersCTCI('1', 0, u"held", 1, 0, 0);
    ASSERT_TRUE(broker1_->WaitInside());
    book.NotifyBrokersCTCI('1', 0, u"after leaving", 2, 0, 0);
    ASSERT_EQ(book.Unregister('1', false), S_OK);
    broker1_->Let();
    book.NotifyAdminsError(u"marker", S_FALSE);
    ASSERT_TRUE(admin_->WaitFor(1, CallType::kov_error));
    // The slot's thread has moved on; give it time to (not) deliver.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broker1_->Count(), 1u);
}

// Many producers at once: each client gets every record meant for it, and each
// producer's records in the order it queued them.
TEST_F(NotificationTest, OrderPerClientHoldsUnderManyProducers) {
    auto& book = Book();
    constexpr int kProducers = 4;
    constexpr int kEach = 1500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&book, p] {
            for (int i = 0; i < kEach; ++i) {
                const std::uint8_t to = i % 3 == 0 ? '?' : (i % 3 == 1 ? '1' : '2');
                book.NotifyBrokersCTCI(to, static_cast<std::uint8_t>(p), u"TB", i, 0, 0);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    for (auto* sink : {&broker1_, &broker2_}) {
        ASSERT_TRUE((*sink)->WaitFor(kProducers * kEach * 2 / 3, CallType::none, 120s));
        std::array<long, kProducers> last{-1, -1, -1, -1};
        for (const auto& call : (*sink)->Calls()) {
            EXPECT_GT(static_cast<long>(call.reference), last[call.connection]);
            last[call.connection] = call.reference;
        }
    }
}

// A client that does not return holds up nobody: producers go on, other clients get
// theirs, and once its queue reaches the bound it is cut off and reported.
TEST_F(NotificationTest, AHungClientIsCutOffAtTheBound) {
    UserBookOptions options;
    options.notification.queue_bound = 50;
    auto& book = Book(options);
    broker1_->Hold();
    book.NotifyBrokersCTCI('1', 0, u"stuck", 0, 0, 0);
    ASSERT_TRUE(broker1_->WaitInside());
    for (int i = 1; i <= 200; ++i) {
        book.NotifyBrokersCTCI('1', 0, u"TB", i, 0, 0);
        EXPECT_LE(book.Notifications().QueueLength('1'), 50u);
    }
    book.NotifyBrokersCTCI('2', 0, u"TB", 1, 0, 0);
    ASSERT_TRUE(broker2_->WaitFor(1));
    EXPECT_TRUE(WasReported(u"Client 1 does not take its callbacks"));
    const auto slot = book.Snapshot(1);
    EXPECT_TRUE(slot.broker_callback_error);
    EXPECT_TRUE(slot.admin_callback_error);
    EXPECT_EQ(book.IsConnectionOK('1', false), KOV_E_CALLBACK_ERROR);
    // The other administrators are told.
    ASSERT_TRUE(admin_->WaitFor(1, CallType::kov_error));
    EXPECT_NE(admin_->Calls(CallType::kov_error)[0].text.find(u"cut off"), std::u16string::npos);

    // When it comes back its queue is gone; registering again brings new records.
    broker1_->Let();
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"B1", false, broker1_.Get(), nullptr, id), S_OK);
    book.NotifyBrokersCTCI('1', 0, u"fresh", 999, 0, 0);
    ASSERT_TRUE(broker1_->WaitFor(2));
    const auto calls = broker1_->Calls();
    EXPECT_EQ(calls.back().text, u"fresh");
    EXPECT_LE(calls.size(), 3u); // at most one queued record crossed the cut
}

// An administrator stuck in a call is cut off at the bound and registers again while still
// stuck: its new queue counts its own wake-ups, so the records that come after it never
// find the wake-up count at its maximum.
TEST_F(NotificationTest, AQueueReplacedAtTheCutStartsWithItsOwnCount) {
    auto& book = Book();
    admin_->Hold();
    book.NotifyAdminsError(u"stuck", S_FALSE);
    ASSERT_TRUE(admin_->WaitInside());
    const std::size_t bound = NotificationLimits{}.queue_bound;
    for (std::size_t i = 0; i <= bound; ++i)
        book.NotifyAdminsData(0, u"TB", static_cast<std::uint32_t>(i), false, 0, 0);
    ASSERT_TRUE(WasReported(u"Client 3 does not take its callbacks"));
    std::uint8_t id = 0;
    ASSERT_EQ(book.Register(nullptr, u"ADM", true, nullptr, admin_.Get(), id), S_OK);
    for (int i = 0; i < 40000; ++i)
        book.NotifyAdminsData(0, u"TB", static_cast<std::uint32_t>(i), false, 0, 0);
    EXPECT_FALSE(WasReported(u"ReleaseSemaphore"));
    EXPECT_EQ(book.Notifications().QueueLength('3'), 40000u + 1u); // and its NewUser
    admin_->Let();
}

// With a bound above the wake-up maximum, an administrator stuck in a call makes a release
// fail. The report of it is passed on to the administrators, that same one first, whose
// release fails again: that second report reaches the logs only.
TEST_F(NotificationTest, AFailedWakeUpIsReportedWithoutReportingItselfAgain) {
    UserBookOptions options;
    options.notification.queue_bound = 200000;
    auto& book = Book(options);
    admin_->Hold();
    book.NotifyAdminsError(u"stuck", S_FALSE);
    ASSERT_TRUE(admin_->WaitInside());
    constexpr int kPastTheMaximum = 5;
    for (int i = 0; i < 128000 + kPastTheMaximum; ++i)
        book.NotifyAdminsData(0, u"TB", static_cast<std::uint32_t>(i), false, 0, 0);
    std::size_t failed = 0;
    for (const auto& report : Reports())
        failed += report.text.find(u"Push<ReleaseSemaphore>") != std::u16string::npos;
    EXPECT_GE(failed, std::size_t{kPastTheMaximum});
    EXPECT_LE(failed, std::size_t{2 * kPastTheMaximum});
    // Each record went into the queue all the same.
    EXPECT_GE(book.Notifications().QueueLength('3'), std::size_t{128000 + kPastTheMaximum});
    admin_->Let();
}

// The book lets go of a sink when its client re-registers or leaves; a call still inside
// it keeps it alive until the call returns.
TEST_F(NotificationTest, ASinkOutlivesTheCallInsideIt) {
    std::atomic<int> destroyed{0};
    auto& book = LoadedBook({u"B1:1"});
    {
        auto first = RecordingSink::Create(&destroyed);
        std::uint8_t id = 0;
        ASSERT_EQ(book.Register(nullptr, u"B1", false, first.Get(), nullptr, id), S_OK);
        first->Hold();
        book.BroadcastKOVMessage(u"inside");
        ASSERT_TRUE(first->WaitInside());
        const auto second = RecordingSink::Create(&destroyed);
        ASSERT_EQ(book.Register(nullptr, u"B1", false, second.Get(), nullptr, id), S_OK);
        ASSERT_EQ(book.Unregister('1', false), S_OK);
        first->Let();
        first.Reset(); // the test's own reference
        for (int i = 0; i < 3000 && destroyed.load() < 1; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(destroyed.load(), 1); // the first, once its call returned
    }
    EXPECT_EQ(destroyed.load(), 2);
}

} // namespace
} // namespace mvr4::server::test
