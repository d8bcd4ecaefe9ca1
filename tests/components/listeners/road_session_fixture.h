#pragma once
// The listener on the real road: the fake exchange, the primary KOV_Service logged in to it,
// and QSV_Service with InboundLink, TagWire and the gateway trader (scheduler "Road"), as
// separate processes. Clients are QuickFIX (trader_fix_peer) or, for what QuickFIX will not
// send, a FIX client on a plain socket. Texts write SOH as '|'.
#include "listener_fixture.h"
#include "tests/road/road_rig.h"
#include "tests/support/host_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

namespace mvr::listeners::test {

inline constexpr std::u16string_view kRoadListener = u"Schedulers\\Road\\Listeners\\L1";
inline constexpr std::u16string_view kRoadTrader = u"Schedulers\\Road\\Trader";
inline constexpr std::u16string_view kRoadScheduler = u"Schedulers\\Road";

inline bool Has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A UTC time stamp as FIX writes it, to the second.
inline std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H:%M:%S", &utc);
    return text;
}

// How many reports of a kind the host's event log may hold when it says at most `per_minute`
// of them a minute, counted from `since`: a busy machine may stretch a test past a minute,
// and each minute begun allows as many again, each one over adding the report of how many
// it held back.
inline int ReportsAllowedSince(std::chrono::steady_clock::time_point since, int per_minute) {
    const auto over =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - since)
            .count();
    return static_cast<int>(over + 1) * per_minute + static_cast<int>(over);
}

// The fields after the header of an order the road's exchange takes: a limit order to buy
// 100 ALPHA on venue ABCD with the member and the trader as parties.
inline std::string OrderFields(const std::string& id) {
    return "11=" + id + "|1=ACC|55=ALPHA|48=ALPHA|22=8|207=ABCD|54=1|60=" + UtcNow() +
           "|38=100|40=7|44=12.5|453=2|448=M001|447=D|452=1|448=TRD01|447=D|452=36|";
}

// A FIX client on a plain socket, the road's client CompID towards the trader.
class RawClient {
public:
    // Connects once the port listens: a listener listens again once a line has closed.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0)
        : peer_(Peer::ConnectSoon(port, receive_buffer)) {}
    bool Connected() const { return peer_.Connected(); }
    void Close() { peer_.Close(); }
    void Reset() { peer_.Reset(); }
    int Fd() const { return peer_.fd(); }
    // The message of MsgType `type` numbered `seq` with `fields` after the header.
    static std::string Text(std::string_view type, std::uint32_t seq,
                            const std::string& fields = "") {
        return Fix("35=" + std::string(type) + "|49=" + road::kRoadClient +
                   "|56=" + road::kRoadTrader + "|34=" + std::to_string(seq) + "|52=" + UtcNow() +
                   "|" + fields);
    }
    void Send(std::string_view type, std::uint32_t seq, const std::string& fields = "") const {
        peer_.Write(Text(type, seq, fields));
    }
    // False once the line is gone.
    bool TrySend(std::string_view type, std::uint32_t seq, const std::string& fields = "") const {
        return peer_.TryWrite(Text(type, seq, fields));
    }
    void SendRaw(std::string_view bytes) const { peer_.Write(bytes); }
    // The next whole message within `bound`, SOH as '|'; empty when none came or the line
    // closed.
    std::string Next(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto message = Take())
                return *message;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_)
                return {};
            ReadSome(static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }
    // The next message of MsgType `type`, skipping others; empty when none came in `bound`.
    std::string NextOfType(std::string_view type,
                           std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return NextWith("|35=" + std::string(type) + "|", bound);
    }
    // The next message holding `wanted`, skipping others; empty when none came in `bound`.
    std::string NextWith(const std::string& wanted,
                         std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            const std::string message = Next(left);
            if (message.empty() || message.find(wanted) != std::string::npos)
                return message;
        }
    }
    // Reads what arrives within `wait_ms` into the buffer; notes when the other end closed.
    void ReadSome(int wait_ms) {
        pollfd p{peer_.fd(), POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::recv(peer_.fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            closed_ = true;
        else
            buffer_.append(buffer, static_cast<std::size_t>(n));
    }
    // True when the other end closed within `bound` (what came before is read and kept); the
    // line is looked at once at least.
    bool ClosedWithin(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        do {
            ReadSome(50);
        } while (!closed_ && std::chrono::steady_clock::now() < until);
        return closed_;
    }
    // Logs on with `seq` and returns the trader's first answer (a Logon, or a Logout that
    // refuses it).
    std::string LogOn(std::uint32_t seq) {
        Send("A", seq, "98=0|108=30|");
        return Next();
    }

private:
    std::optional<std::string> Take() {
        const auto tail = buffer_.find("\x01"
                                       "10=");
        if (tail == std::string::npos || buffer_.size() < tail + 8)
            return std::nullopt;
        std::string message = mvr::test::Bars(buffer_.substr(0, tail + 8));
        buffer_.erase(0, tail + 8);
        return message;
    }

    Peer peer_;
    std::string buffer_;
    bool closed_ = false;
};

class RoadSession : public ::testing::Test, public mvr::test::HostRegistry {
protected:
    void SetUp() override {
        if (const char* registry = std::getenv("MVR_REGISTRY"))
            own_registry_ = registry;
        rig_ = std::make_unique<road::RoadRig>(road::RoadOptions{});
        ASSERT_EQ(rig_->StartExchange(exchange_options_), "");
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        ASSERT_TRUE(rig_->Exchange()->Says("RECEIVED 406")) << rig_->Story();
        // The host's settings are changed in the run's registry before the host starts.
        ::setenv("MVR_REGISTRY", rig_->PrimaryRegistryFile().c_str(), 1);
    }
    void TearDown() override {
        rig_.reset();
        if (own_registry_)
            ::setenv("MVR_REGISTRY", own_registry_->c_str(), 1);
        else
            ::unsetenv("MVR_REGISTRY");
    }

    void StartHost(std::vector<std::pair<std::string, std::string>> environment = {}) {
        ASSERT_TRUE(ThePrimaryHeardTheExchange()) << rig_->Story();
        ASSERT_EQ(rig_->StartHost(std::move(environment)), "") << rig_->Story();
    }
    std::uint16_t Port() const { return rig_->Settings().ports.fix; }
    road::RoadProcess& Host() { return *rig_->Host(); }
    // A QuickFIX client running `steps` (see trader_fix_peer), its sequence numbers kept
    // from one client to the next.
    std::unique_ptr<road::RoadProcess> Client(const std::string& name,
                                              std::vector<std::string> steps) {
        return rig_->Client(name, std::move(steps));
    }
    // The road's QuickFIX client (same store): logs on, sends `orders` orders named
    // `prefix`1, `prefix`2, ... each waiting for its report, and logs out.
    std::unique_ptr<road::RoadProcess> OrderClient(const std::string& name, int orders,
                                                   const std::string& prefix) {
        return rig_->OrderClient(name, orders, prefix);
    }
    // A client's run ended well (exit 0, "DONE").
    void ExpectClean(road::RoadProcess& client) {
        EXPECT_EQ(client.Wait(std::chrono::seconds(120)), 0) << client.Output() << rig_->Story();
        EXPECT_NE(client.Output().find("DONE"), std::string::npos) << client.Output();
    }
    // How many orders the exchange took with the ClOrdID `id`.
    int AtExchange(const std::string& id) const {
        int n = 0;
        std::istringstream lines(rig_->Exchange()->Output());
        for (std::string line; std::getline(lines, line);)
            n += line.rfind("ORDER seq=", 0) == 0 && line.find(id) != std::string::npos;
        return n;
    }

    // The exchange announces its venue as the session starts; a trader that registers before
    // the primary has it refuses its client's orders as for an unknown exchange.
    bool ThePrimaryHeardTheExchange() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            for (const auto& log : rig_->DataLogs("primary")) {
                std::istringstream lines(rig_->Dump(log));
                for (std::string line; std::getline(lines, line);)
                    if (line.rfind("CONID:  0,", 0) == 0)
                        return true;
            }
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    std::unique_ptr<road::RoadRig> rig_;
    std::optional<std::string> own_registry_;
    // What the fake exchange is started with (see mvr-fake-exchange --help).
    std::vector<std::string> exchange_options_;
};

} // namespace mvr::listeners::test
