#pragma once
// A trader whose codec is the real exchange codec, loaded by class id, and whose gateway is
// in process: the client's orders leave as exchange texts the test can read, and the test
// calls back with the texts the gateway would bring.
#include "tests/components/trader-gateway/trader_fixture.h"

#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/stub_link.h"
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/status_texts.h"

namespace mvr::trader::test {

inline constexpr std::u16string_view kExchangeCodecSection =
    u"Schedulers\\S1\\Protocols\\MVR5 Protocol";
inline constexpr std::int16_t kRoadConnection = 3;

// The gateway's side as far as the trader sees it: it takes every text (or refuses all with
// a description) and gives ids from 100 up; the test calls back through `replies`.
class RoadLink final : public StubLink {
public:
    explicit RoadLink(LinkReplies& replies) : replies(replies) {}

    HRESULT Send(std::u16string_view text, std::uint64_t, SentMessage& sent,
                 std::u16string& error) override {
        const std::lock_guard lock(mutex_);
        if (!refusal.empty() || refuse_without_description) {
            error = refusal;
            return E_FAIL;
        }
        sent_.emplace_back(text);
        sent = {next_id_++, 7, 0, nullptr};
        return S_OK;
    }
    std::vector<std::u16string> Sent() const {
        const std::lock_guard lock(mutex_);
        return sent_;
    }

    LinkReplies& replies;
    std::u16string refusal; // set before the order is sent
    bool refuse_without_description = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::u16string> sent_;
    std::uint32_t next_id_ = 100;
};

inline std::string RoadOrder(int n) {
    return "11=R" + std::to_string(n) +
           "|453=2|448=M001|447=D|452=1|448=TRD01|447=D|452=36|1=ACC1|48=ALPHA|22=8|207=ABCD|"
           "55=ALPHA|54=1|38=1500|40=7|44=12.5|15=EUR|59=0|60=20260101-00:00:00|";
}

class ReplyRoad : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        ASSERT_EQ(CallExport("libMVR5_Protocol.so", "DllRegisterServer"), S_OK);
        SetString(kExchangeCodecSection, u"CLSID", u"{F39BB396-2B27-411E-BFE2-32B49F2C3D56}");
        SetString(kExchangeCodecSection, u"DefaultValues", u"");
        SetString(kTraderSection, u"Protocol", u"MVR5 Protocol");
    }

    void StartRoad() {
        auto trader = CKOV5_Trader::Create([this](LinkReplies& r) {
            auto made = std::make_unique<RoadLink>(r);
            link_ = made.get();
            return made;
        });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
        ASSERT_NE(link_, nullptr);
    }
    // What the exchange announces at the start of its session, so the trader's order checks
    // know the orders' venue and instrument; ids below every id the tests use.
    void AnnounceRoadVenue() {
        std::uint32_t id = 1;
        for (const std::string& status :
             peers::VenueStatusTexts("ABCD", {"ALPHA"}, "20260315090000000000"))
            ASSERT_EQ(Callback(text::Widen(status), id++), S_OK);
    }
    // Logged on, one order sent (application flow): the exchange text the trader sent.
    std::u16string InFlow() {
        Logon();
        AnnounceRoadVenue();
        EXPECT_EQ(FromClient("35=D|", 2, RoadOrder(1)), S_OK);
        EXPECT_TRUE(WaitState(3));
        // The gateway thread sends it in its turn.
        EXPECT_TRUE(WaitFor([&] { return !link_->Sent().empty(); }));
        const auto sent = link_->Sent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? u"" : sent.front();
    }
    // The fake exchange's answer to an order text.
    static std::u16string ExchangeReply(std::u16string_view order, unsigned number = 1) {
        const std::string reply = peers::OrderReply(
            text::Narrow(order), peers::ReplyStamp{number, "20260315093000123456"});
        return text::Widen(reply);
    }
    HRESULT Callback(std::u16string_view text, std::uint32_t id,
                     std::int16_t connection = kRoadConnection, VARIANT_BOOL sent = VARIANT_FALSE) {
        return link_->replies.Reply(connection, text, id, sent, 0, 0);
    }
    std::size_t Reports() const { return hook_->OfType(kinds::EXECUTION_REPORT).size(); }

    RoadLink* link_ = nullptr;
};

} // namespace mvr::trader::test
