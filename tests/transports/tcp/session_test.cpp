// End to end: the gateway's session of connection 0 over the real transport, created by
// class id, against the fake exchange: login, synchronisation, orders and replies, and
// after the exchange drops the line, a new line on which the missing frames are resent.
#include "gateway/session/ctci_protocol.h"
#include "platform/registry/registry.h"
#include "tcp_fixture.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace mvr4::server::rare::testing {
namespace {

using mvr::peers::ExchangeControl;
using mvr::peers::SessionFrame;

constexpr int kFirm = 4444;

// The connection's side as the session sees it: what it stores, and its worker, which the
// test runs by hand.
class Owner final : public IHandle {
public:
    struct Received {
        std::string text;
        std::uint32_t sequence;
        bool sent;
    };

    HRESULT HandleCTRL(std::u16string_view text, std::uint32_t, bool sent, bool) override {
        if (!sent)
            Push([&] { controls_.push_back(Narrow(text)); });
        return S_OK;
    }
    HRESULT HandleDATA(std::u16string_view text, std::uint8_t, std::uint32_t sequence, bool sent,
                       std::uint64_t, std::uint64_t) override {
        Push([&] { data_.push_back({Narrow(text), sequence, sent}); });
        return S_OK;
    }
    HRESULT HandleNetError(std::u16string_view, HRESULT hr) override {
        Push([&] { net_errors_.push_back(hr); });
        return S_OK;
    }
    HRESULT PostTask(Task task) override {
        Push([&] { tasks_.push_back(std::move(task)); });
        return S_OK;
    }

    // Waits for the next posted task and runs it on this thread.
    std::optional<HRESULT> RunNextTask() {
        Task task;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, kSinkWait, [&] { return !tasks_.empty(); }))
                return std::nullopt;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        return task();
    }
    // The next frame received from the exchange (orders sent are stored here too).
    std::optional<Received> NextReceived() {
        std::unique_lock lock(mutex_);
        const auto found = [&] {
            for (; received_seen_ < data_.size(); ++received_seen_)
                if (!data_[received_seen_].sent)
                    return true;
            return false;
        };
        if (!cv_.wait_for(lock, kSinkWait, found))
            return std::nullopt;
        return data_[received_seen_++];
    }
    // Whether a control message with this code has been received.
    bool WaitControl(int code) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kSinkWait, [&] {
            for (const auto& text : controls_)
                if (mvr::peers::ControlCode(text) == code)
                    return true;
            return false;
        });
    }
    bool WaitNetError() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kSinkWait, [&] { return !net_errors_.empty(); });
    }

private:
    static std::string Narrow(std::u16string_view text) {
        std::string out;
        for (const char16_t c : text)
            out.push_back(static_cast<char>(c));
        return out;
    }
    template <class Change> void Push(Change change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::vector<Received> data_;
    std::size_t received_seen_ = 0;
    std::vector<HRESULT> net_errors_;
    std::vector<std::string> controls_;
};

class SessionOverTcpTest : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        transport_.Reset(); // the session makes its own
        root_.reset(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service"));
        ASSERT_EQ(mvr::registry::SetDWORDValue(root_.get(), u"FirmID", kFirm), ERROR_SUCCESS);
        ASSERT_EQ(mvr::registry::SetDWORDValue(root_.get(), u"ServerID", 3), ERROR_SUCCESS);
        for (const char16_t* name : {u"CTCI", u"VORN", u"TPZ"}) {
            const mvr::registry::UniqueKey section(CreateKey(root_.get(), name));
            mvr::registry::UniqueKey(CreateKey(section.get(), u"private"));
            SetString(section.get(), u"CommsLoginPassword", u"s3cret");
        }
        ctci_.reset(CreateKey(root_.get(), u"CTCI"));
        SetString(ctci_.get(), u"LocalIPAddress", u"127.0.0.1");
        SetString(ctci_.get(), u"LocalDataPortNumber", PortText(data_port_));
        SetString(ctci_.get(), u"LocalControlPortNumber", PortText(mvr::peers::FreePort()));
        SetString(ctci_.get(), u"RemoteIPAddress", u"127.0.0.1");
        SetString(ctci_.get(), u"RemoteHostname", u"");
        SetString(ctci_.get(), u"RemoteControlPortNumber", PortText(exchange_.ControlPort()));

        SessionServices services;
        services.stop_service = [] {};
        protocol_ = std::make_unique<CTCI_Protocol>(0, mvr::classes::kMCT_TCP.clsid, root_.get(),
                                                    owner_, std::move(services));
        ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
    }
    void TearDown() override {
        if (protocol_)
            protocol_->Terminate();
        protocol_.reset();
        ctci_.reset();
        root_.reset();
        TransportFixture::TearDown();
    }

    static HKEY CreateKey(HKEY parent, const char16_t* name) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    static void SetString(HKEY key, const char16_t* name, std::u16string_view value) {
        ASSERT_EQ(mvr::registry::SetStringValue(key, name, value), ERROR_SUCCESS);
    }

    // Opens a line, logs in and synchronises; the exchange says it last received
    // `exchange_last`.
    void LogIn(std::uint32_t exchange_last) {
        ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
        ASSERT_TRUE(exchange_.AcceptControl());
        ASSERT_TRUE(exchange_.ConnectData(data_port_));
        ASSERT_EQ(owner_.RunNextTask(), S_OK); // LOGIN, posted on the transport's report
        const auto login = exchange_.ReadControl();
        ASSERT_TRUE(login);
        EXPECT_EQ(mvr::peers::ControlCode(*login), mvr::peers::kLogin);
        EXPECT_EQ(login->substr(11, 8), "s3cret  ");
        ASSERT_TRUE(exchange_.SendControl(ExchangeControl(control_++, 510, kFirm)));
        char last[9];
        std::snprintf(last, sizeof last, "%08u", exchange_last);
        ASSERT_TRUE(exchange_.SendControl(ExchangeControl(control_++, 508, kFirm, last)));
    }

    // A new session logged in and synchronised with nothing to resend.
    void Synchronise() {
        LogIn(0);
        ASSERT_EQ(owner_.RunNextTask(), S_OK); // LASTRECVD
        const auto last_received = exchange_.ReadControl();
        ASSERT_TRUE(last_received);
        EXPECT_EQ(mvr::peers::ControlCode(*last_received), mvr::peers::kLastReceivedRequest);
        ASSERT_TRUE(protocol_->IsSessionUsable());
    }

    std::string SendOrder(std::u16string order) {
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        EXPECT_EQ(protocol_->SendCTCIMessage('A', order, 0, sequence, transmitted), S_OK);
        const auto frame = exchange_.ReadData();
        EXPECT_TRUE(frame);
        return frame.value_or("");
    }

    mvr::registry::UniqueKey root_;
    mvr::registry::UniqueKey ctci_;
    Owner owner_;
    std::unique_ptr<CTCI_Protocol> protocol_;
    int control_ = 1;
};

TEST_F(SessionOverTcpTest, LogsInTradesAndResendsAfterTheExchangeReturns) {
    ASSERT_NO_FATAL_FAILURE(Synchronise());

    // Two orders out, a reply in.
    const std::string first = SendOrder(u"MBorder-one-0000000000000000");
    const std::string second = SendOrder(u"MBorder-two-0000000000000000");
    EXPECT_EQ(first.substr(4, 9), " 00000001");
    EXPECT_EQ(second.substr(4, 9), " 00000002");
    ASSERT_TRUE(exchange_.SendData(SessionFrame(1, kFirm, "CAreply-one")));
    const auto reply = owner_.NextReceived();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->sent);
    EXPECT_NE(reply->text.find("CAreply-one"), std::string::npos);

    // The exchange drops the line; the gateway opens a new one, and the exchange, which
    // kept only the first order, gets the second again, marked as resent.
    exchange_.Control().Reset();
    exchange_.Data().Reset();
    ASSERT_TRUE(owner_.WaitNetError());
    LogIn(1);
    ASSERT_EQ(owner_.RunNextTask(), S_OK); // the lost frames, then LASTRECVD of the new line
    const auto resent = exchange_.ReadData();
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->substr(4, 9), "Y00000002");
    EXPECT_EQ(resent->substr(13), second.substr(13));
    EXPECT_EQ(mvr::peers::ControlCode(exchange_.ReadControl().value_or("")),
              mvr::peers::kLastReceivedRequest);
}

TEST_F(SessionOverTcpTest, GapsAndRetransmitRequestsCrossTheLine) {
    ASSERT_NO_FATAL_FAILURE(Synchronise());
    const std::string order = SendOrder(u"MBorder-one-0000000000000000");

    // A frame missing from the exchange's stream: the session asks for it again.
    ASSERT_TRUE(exchange_.SendData(SessionFrame(1, kFirm, "CAfirst")));
    ASSERT_TRUE(owner_.NextReceived());
    ASSERT_TRUE(exchange_.SendData(SessionFrame(3, kFirm, "CAthird")));
    ASSERT_EQ(owner_.RunNextTask(), S_OK);
    const auto retransmit = exchange_.ReadControl();
    ASSERT_TRUE(retransmit);
    EXPECT_EQ(mvr::peers::ControlCode(*retransmit), 405);
    EXPECT_EQ(retransmit->substr(11, 16), "0000000200000003");

    // The exchange asks for the order again.
    ASSERT_TRUE(exchange_.SendControl(ExchangeControl(control_++, 509, kFirm, "0000000100000001")));
    ASSERT_EQ(owner_.RunNextTask(), S_OK);
    const auto resent = exchange_.ReadData();
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->substr(4, 9), "Y00000001");
    EXPECT_EQ(resent->substr(13), order.substr(13));
}

TEST_F(SessionOverTcpTest, RefusedLoginLeavesTheSessionUnusable) {
    ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
    ASSERT_TRUE(exchange_.AcceptControl());
    ASSERT_TRUE(exchange_.ConnectData(data_port_));
    ASSERT_EQ(owner_.RunNextTask(), S_OK);
    ASSERT_TRUE(exchange_.ReadControl());
    ASSERT_TRUE(exchange_.SendControl(ExchangeControl(control_++, 511, kFirm, "BAD PASSWORD")));
    ASSERT_TRUE(owner_.WaitControl(511));
    // The session acts on the code right after storing it, on the transport's thread.
    const auto deadline = std::chrono::steady_clock::now() + kSinkWait;
    while (protocol_->LastError().find(u"BAD PASSWORD") == std::u16string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(protocol_->LastError().find(u"BAD PASSWORD"), std::u16string::npos);
    EXPECT_FALSE(protocol_->LoggedIn());
    EXPECT_FALSE(protocol_->IsSessionUsable());
}

} // namespace
} // namespace mvr4::server::rare::testing
