/*
 * This plays the exchange side of connection 0 over a FakeExchange. LogIn must come first: it
 * completes the control handshake and sends the venue's status frames. After that, orders are read
 * with TakeOrder and answered, accepted or filled, and broadcasts go out in bursts or from the
 * flow thread. Every data frame takes its number from next_ through Numbered, and each method that
 * sends after login holds mutex_ while numbering and sending, so frame numbers follow the order
 * frames leave. Stalled stops a RoadProcess with SIGSTOP while it lives and resumes it with
 * SIGCONT.
 */
#include "tests/road/broadcasting_exchange.h"

#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/status_texts.h"
#include "tests/road/road_rig.h"

namespace mvr::road {
namespace {

// Frames written to the gateway's data socket at once during a burst.
constexpr int kFramesPerWrite = 500;
// This is the pause between single broadcasts in the flow thread.
constexpr auto kFlowPause = std::chrono::milliseconds(1);

} // namespace

// The last of the venue's status texts is kept as the payload of every broadcast.
BroadcastingExchange::BroadcastingExchange(std::uint16_t gateway_data_port)
    : data_port_(gateway_data_port),
      broadcast_(
          peers::VenueStatusTexts(kRoadVenue, {kRoadInstrument}, peers::ReportTimestamp()).back()) {
}

bool BroadcastingExchange::LogIn() {
    if (!exchange_.AcceptControl(kWaitMs) || !exchange_.ConnectData(data_port_))
        return false;
    const auto login = exchange_.ReadControl(kWaitMs);
    if (!login || peers::ControlCode(*login) != peers::kLogin)
        return false;
    if (!Control(peers::kLoginAccepted) || !Control(peers::kLastReceived, peers::Digits(0, 8)))
        return false;
    // Other control messages are skipped until the last-received request arrives; a read that
    // times out fails the login.
    for (;;) {
        const auto answer = exchange_.ReadControl(kWaitMs);
        if (!answer)
            return false;
        if (peers::ControlCode(*answer) == peers::kLastReceivedRequest)
            break;
    }
    std::string frames;
    for (const auto& text :
         peers::VenueStatusTexts(kRoadVenue, {kRoadInstrument}, peers::ReportTimestamp()))
        frames += Numbered(text);
    return Send(frames);
}

std::optional<std::string> BroadcastingExchange::TakeOrder(int wait_ms) {
    const auto frame = exchange_.ReadData(wait_ms);
    // SOH, length, flag, number, FirmID, the payload and ETX.
    if (!frame || frame->size() < 18)
        return std::nullopt;
    // The first 17 bytes are header and the last is ETX, so a 20-byte frame yields the 2 bytes at
    // 17 and 18, and an 18-byte frame yields an empty text.
    return frame->substr(17, frame->size() - 18);
}

bool BroadcastingExchange::Answer(std::string_view order) {
    const std::lock_guard lock(mutex_);
    const std::string reply =
        peers::OrderReply(order, peers::ReplyStamp{next_, peers::ReportTimestamp()});
    // An empty reply means nothing is sent for this order, and the result is false.
    return !reply.empty() && Send(Numbered(reply));
}

std::optional<peers::LiveOrder> BroadcastingExchange::Accept(std::string_view order) {
    const std::lock_guard lock(mutex_);
    const std::string timestamp = peers::ReportTimestamp();
    auto live = peers::TakeRequest(order, next_, timestamp);
    // next_ is still the number Numbered will give this reply's frame, so the live order, the
    // stamp and the frame share it.
    const std::string reply = peers::OrderReply(order, peers::ReplyStamp{next_, timestamp});
    if (!live || reply.empty() || !Send(Numbered(reply)))
        return std::nullopt;
    return live;
}

bool BroadcastingExchange::Fill(peers::LiveOrder& order) {
    const std::lock_guard lock(mutex_);
    const std::string fill =
        peers::ReplyText("TF-part", order, next_trade_, peers::ReportTimestamp());
    return !fill.empty() && Send(Numbered(fill));
}

std::uint32_t BroadcastingExchange::LastNumber() {
    const std::lock_guard lock(mutex_);
    // next_ is one past the last number used; it starts at 1, so the result is 0 before any frame.
    return next_ - 1;
}

bool BroadcastingExchange::Broadcast(int count) {
    std::string frames;
    for (int n = 1; n <= count; ++n) {
        // The lock is taken per frame, so other senders can slip in between frames. With count
        // 1200, the writes carry 500, 500 and 200 frames.
        const std::lock_guard lock(mutex_);
        frames += Numbered(broadcast_);
        if (n % kFramesPerWrite == 0 || n == count) {
            if (!Send(frames))
                return false;
            frames.clear();
        }
    }
    return true;
}

void BroadcastingExchange::StartFlow() {
    flowing_ = true;
    flow_ = std::thread([this] {
        // The thread ends when flowing_ is cleared or a send fails.
        while (flowing_ && Broadcast(1))
            std::this_thread::sleep_for(kFlowPause);
    });
}

void BroadcastingExchange::StopFlow() {
    flowing_ = false;
    // Without a started thread, this only clears the flag.
    if (flow_.joinable())
        flow_.join();
}

bool BroadcastingExchange::Control(int code, std::string_view data) {
    // Control messages have their own counter, incremented before use, so the first is 1.
    return exchange_.SendControl(peers::ExchangeControl(++control_, code, kRoadFirm, data));
}

std::string BroadcastingExchange::Numbered(std::string_view text) {
    return peers::SessionFrame(next_++, kRoadFirm, text);
}

bool BroadcastingExchange::Send(std::string_view frames) {
    return exchange_.Data().SendAll(frames, kWaitMs);
}

Stalled::Stalled(RoadProcess& process) : process_(process) {
    process_.Signal(SIGSTOP);
}

Stalled::~Stalled() {
    process_.Signal(SIGCONT);
}

} // namespace mvr::road
