#pragma once
// The exchange of connection 0, played by a test or a benchmark in its own process: it takes
// the gateway's login, announces the road's venue, answers orders when told, fills them, and
// sends broadcasts, in a burst or as a steady flow from a thread of its own. Its numbers run
// on across all of them.
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/peers/exchange/reply_kinds.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mvr::road {

class RoadProcess;

class BroadcastingExchange {
public:
    explicit BroadcastingExchange(std::uint16_t gateway_data_port);
    ~BroadcastingExchange() { StopFlow(); }
    BroadcastingExchange(const BroadcastingExchange&) = delete;
    BroadcastingExchange& operator=(const BroadcastingExchange&) = delete;

    std::uint16_t Port() const { return exchange_.ControlPort(); }

    // Accepts the login, says it has none of the gateway's frames and reads the gateway's
    // 406; then announces the venue.
    bool LogIn();
    // The text of the next order the gateway sends, waiting for it at most `wait_ms`.
    std::optional<std::string> TakeOrder(int wait_ms = kWaitMs);
    bool Answer(std::string_view order);
    // Accepts a new order as Answer does, and keeps it for its fills.
    std::optional<peers::LiveOrder> Accept(std::string_view order);
    // A fill of half of what is left of `order`.
    bool Fill(peers::LiveOrder& order);
    // The number of the last frame sent.
    std::uint32_t LastNumber();
    bool Broadcast(int count);
    // One broadcast after the other, a pause between them, until StopFlow.
    void StartFlow();
    void StopFlow();

    static constexpr int kWaitMs = 90000;

private:
    bool Control(int code, std::string_view data = {});
    // The next number's frame; with the lock held once sending has begun.
    std::string Numbered(std::string_view text);
    bool Send(std::string_view frames);

    peers::FakeExchange exchange_;
    const std::uint16_t data_port_;
    const std::string broadcast_;
    int control_ = 0;
    std::mutex mutex_;
    std::uint32_t next_ = 1;
    unsigned next_trade_ = 1;
    std::atomic<bool> flowing_{false};
    std::thread flow_;
};

// A process stopped (SIGSTOP) while this lives; it runs again whatever happens to the caller.
class Stalled {
public:
    explicit Stalled(RoadProcess& process);
    ~Stalled();
    Stalled(const Stalled&) = delete;
    Stalled& operator=(const Stalled&) = delete;

private:
    RoadProcess& process_;
};

} // namespace mvr::road
