#pragma once
// The exchange's communication server as a test drives it: it listens for the gateway's
// control connection and, when told, connects back to the gateway's data port. Every
// call is bounded, so a test that goes wrong fails instead of hanging.
#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/peer_socket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace mvr::peers {

class FakeExchange {
public:
    // Listens on a free loopback port.
    FakeExchange() : FakeExchange(0) {}
    // Listens on the given loopback port; 0 takes any free one.
    explicit FakeExchange(std::uint16_t port);
    ~FakeExchange();
    FakeExchange(const FakeExchange&) = delete;
    FakeExchange& operator=(const FakeExchange&) = delete;

    std::uint16_t ControlPort() const { return port_; }
    // The listening socket, for callers that wait on it together with other things.
    int ListenerFd() const { return listener_; }
    // Stops listening: later connects are refused.
    void StopListening();

    bool AcceptControl(int wait_ms = kPeerWaitMs);
    bool ConnectData(std::uint16_t gateway_data_port, const char* from = "127.0.0.1");

    PeerSocket& Control() { return control_; }
    PeerSocket& Data() { return data_; }

    bool SendControl(std::string_view frame) { return control_.SendAll(frame); }
    std::optional<std::string> ReadControl(int wait_ms = kPeerWaitMs) {
        return control_.ReadExactly(31, wait_ms);
    }
    bool SendData(std::string_view bytes) { return data_.SendAll(bytes); }
    // One frame: its 4-byte header and the body the header announces.
    std::optional<std::string> ReadData(int wait_ms = kPeerWaitMs);

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    PeerSocket control_;
    PeerSocket data_;
};

} // namespace mvr::peers
