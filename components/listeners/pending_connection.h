#pragma once
// A connection InboundLink holds before its counterparty has logged on: its socket, its own
// framing, and what it has sent so far. Its first message must be a Logon, which waits here
// while another connection's Logon is with the host.
#include "components/listeners/receive_framer.h"
#include "platform/sync/socket_events.h"

#include <chrono>
#include <memory>
#include <string>

namespace mvr::listeners {

struct PendingConnection {
    using Clock = std::chrono::steady_clock;

    PendingConnection(sync::UniqueSocket s, std::unique_ptr<sync::SocketEvents> e,
                      std::unique_ptr<ReceiveFramer> f, std::string from, Clock::time_point at)
        : socket(std::move(s)), events(std::move(e)), framer(std::move(f)), peer(std::move(from)),
          accepted(at) {}
    // A Logon that never went to the host is this listener's to end.
    ~PendingConnection() {
        if (logon)
            logon->Terminate();
    }
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;

    sync::UniqueSocket socket;
    std::unique_ptr<sync::SocketEvents> events;
    std::unique_ptr<ReceiveFramer> framer;
    std::string peer; // "address:port", for the reports
    Clock::time_point accepted;
    std::size_t received = 0;
    Clock::time_point arrival{}; // when the first byte of its message came
    ComPtr<ISMessage> logon;     // parsed, waiting for the session
    Clock::time_point logon_at{};
    Clock::duration parse_time{};
};

} // namespace mvr::listeners
