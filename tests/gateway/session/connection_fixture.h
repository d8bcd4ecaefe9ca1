#pragma once
// A connection of each kind on its own registry file and data log, with scripted
// transports, a fake clock and a fake client book. Helpers bring the session up the way
// the exchange does: the line opens, LOGIN is answered 510, then 508.
#include "connection_fakes.h"
#include "gateway/session/connection_kinds.h"
#include "session_fixture.h"

#include <memory>

namespace connection_test {

using session_test::ExchangeControl;
using session_test::ExchangeFrame;
using session_test::FakeTransport;
using session_test::kFirm;
using session_test::Order;

inline constexpr std::uint32_t kClockStart = 5'000'000;

// A reply of kind TB to an order of server `server`, completing it ('C' at 222) or not.
inline std::string Reply(char server, bool completes = true, std::string_view code = "TB") {
    std::string text(230, 'x');
    text.replace(0, 2, code);
    text[4] = server;
    text[5] = 'A';
    text[222] = completes ? 'C' : 'P';
    return text;
}

class ConnectionTest : public session_test::SessionTest {
protected:
    void TearDown() override {
        connection_.reset();
        SessionTest::TearDown();
    }

    void SetPrivate(const char16_t* name, DWORD value, const char16_t* section = u"CTCI") {
        SetDword(Private(section).get(), name, value);
    }

    GatewayConnectionServices Services() {
        GatewayConnectionServices services;
        services.session.reporter = reporter_;
        services.session.stop_service = [this] { ++stops_; };
        services.session.create_transport = [this](const CLSID&, IMCT** out) {
            const std::lock_guard lock(transports_mutex_);
            auto transport = FakeTransport::Create();
            transports_.push_back(transport);
            *out = mvr::ComPtr<IMCT>(transport).Detach();
            return S_OK;
        };
        services.client_book = [book = book_] { return std::weak_ptr<IClientBook>(book); };
        services.clock = clock_;
        services.stop_bound = stop_bound_;
        return services;
    }

    template <class Kind = KOV_Connection> void Make(std::uint32_t log_size = 1 << 20) {
        log_ = std::make_shared<DataLog>((dir_ / "data.log").string(), log_size);
        store_ = std::make_shared<GatewayStore>(log_);
        connection_ = std::make_unique<Kind>(store_, root_.get(), Services());
        cid_ = static_cast<std::uint8_t>(dynamic_cast<Kind&>(*connection_).kConnectionId);
    }
    template <class Kind = KOV_Connection> void Start(std::uint32_t log_size = 1 << 20) {
        Make<Kind>(log_size);
        ASSERT_EQ(connection_->Initialize(), S_OK) << reporter_->All();
        ASSERT_TRUE(clock_->Settle());
    }

    int Created() const {
        const std::lock_guard lock(transports_mutex_);
        return static_cast<int>(transports_.size());
    }
    mvr::ComPtr<FakeTransport> Transport() const {
        const std::lock_guard lock(transports_mutex_);
        return transports_.empty() ? mvr::ComPtr<FakeTransport>() : transports_.back();
    }

    void ExchangeSays(int code, std::string_view data = {}) {
        ASSERT_EQ(
            Transport()->DeliverControl(ExchangeControl(exchange_control_++, code, kFirm, data)),
            S_OK);
    }
    // The line of the newest transport opens and the exchange logs the session in.
    void LogIn() {
        ASSERT_EQ(Transport()->Sink()->NetConnect(cid_, S_OK), S_OK);
        ASSERT_TRUE(clock_->Settle()); // LOGIN went out
        ExchangeSays(510);
        ExchangeSays(508, mvr::text::Format("%08u", next_out_.load() - 1));
        ASSERT_TRUE(clock_->Settle()); // LASTRECVD went out
    }
    // Started, connected on the second tick and logged in.
    template <class Kind = KOV_Connection> void Establish() {
        Start<Kind>();
        connection_->Connect(-1, nullptr);
        clock_->Ticks(2);
        ASSERT_EQ(Created(), 1);
        LogIn();
        ASSERT_EQ(connection_->IsConnectionOK(), S_OK) << reporter_->All();
    }

    // The exchange sends a data message on the session.
    void ExchangeData(const std::string& payload) {
        ASSERT_EQ(
            Transport()->DeliverData(ExchangeFrame(cid_, in_sequence_++, ' ', kFirm, payload)),
            S_OK);
    }

    struct Sent {
        HRESULT hr;
        std::uint32_t message_id;
        std::uint32_t sequence;
    };
    Sent SendOrder(std::u16string text = Order(), std::uint8_t uid = 'A') {
        Sent sent{};
        std::uint64_t transmitted = 0;
        sent.hr =
            connection_->SendCTCIMessage(uid, text, 7, sent.message_id, sent.sequence, transmitted);
        std::uint32_t next = next_out_.load();
        while (SUCCEEDED(sent.hr) && next <= sent.sequence &&
               !next_out_.compare_exchange_weak(next, sent.sequence + 1)) {
        }
        return sent;
    }

    std::vector<version_2_0::Message> Records() const {
        return std::vector<version_2_0::Message>(log_->begin(), log_->end());
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kClockStart);
    std::shared_ptr<FakeClientBook> book_ = std::make_shared<FakeClientBook>();
    std::chrono::milliseconds stop_bound_{10000};
    std::shared_ptr<DataLog> log_;
    std::shared_ptr<GatewayStore> store_;
    std::unique_ptr<GatewayConnection> connection_;
    mutable std::mutex transports_mutex_;
    std::vector<mvr::ComPtr<FakeTransport>> transports_;
    std::uint32_t exchange_control_ = 1;
    std::uint32_t in_sequence_ = 1;
    std::atomic<std::uint32_t> next_out_{1}; // brokers may send from several threads
};

} // namespace connection_test
