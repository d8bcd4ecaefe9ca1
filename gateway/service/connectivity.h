#pragma once
// Connectivity: the gateway's table of exchange connections for one run, indexed by
// connection id (0 trading, 1 cross-network, 2 securities depository; 3 never holds one
// and addresses all of them where that makes sense). The client interfaces route every
// connection-specific call through it. The table is filled by the constructor and never
// changes afterwards, so its routing runs on any thread without a lock; each connection
// synchronises itself.
//
// The client classes cut a caller's 16-bit id to its low 8 bits before they route it, as
// their callers expect, so 256 from a client addresses connection 0. The table itself
// takes a wider id and refuses any outside 0 to 3 as unknown (256 included).
#include "gateway/session/connection_kinds.h"
#include "gateway/session/session_reporter.h"
#include "platform/registry/registry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mvr4::server {

class Connectivity {
public:
    static constexpr std::size_t kSlots = 4;
    // The id that addresses every connection (MonitorLevel) and never holds one.
    static constexpr long kAllConnections = 3;

    using ActiveFlags = std::array<bool, kSlots>;
    // Makes the connection of id 0, 1 or 2 on the run's store and the service key.
    using ConnectionMaker = std::function<std::unique_ptr<GatewayConnection>(
        std::uint8_t id, std::shared_ptr<GatewayStore> store, HKEY service_key)>;

    // Creates the connection of each active id 0 to 2 (the flag of id 3 is not read).
    // `reporter` receives the refusals of unknown ids.
    Connectivity(const ActiveFlags& active, std::shared_ptr<GatewayStore> store, HKEY service_key,
                 const ConnectionMaker& make, std::shared_ptr<ISessionReporter> reporter);
    // Destroys the connections (their own destructors stop what still runs), then lets
    // the store go.
    ~Connectivity();
    Connectivity(const Connectivity&) = delete;
    Connectivity& operator=(const Connectivity&) = delete;

    // Initialises every present connection in id order, carrying on past a failure; the
    // first non-zero result, or S_OK.
    HRESULT Initialize();
    // Terminates every present connection in id order, carrying on past a failure; the
    // first non-zero result, or S_OK.
    HRESULT Terminate();

    // The routing operations: each forwards to the id's connection and returns its result.
    // An id outside 0 to 3, or one without a connection, is reported and answered
    // KOV_E_BAD_ARGUMENT, except where noted.
    HRESULT Connect(long connection_id, long timeout_ms, std::u16string* rejected_text);
    HRESULT Disconnect(long connection_id, bool force);
    // A known id without a connection (3 included) answers S_FALSE without a report.
    HRESULT IsConnectionOK(long connection_id);
    // A known id without a connection answers S_OK without a report; 3 sets the level of
    // every present connection, ignores their answers and returns S_OK.
    HRESULT MonitorLevel(long connection_id, std::uint32_t level);
    HRESULT SendCTCIMessage(long connection_id, std::uint8_t user_id, std::u16string& text,
                            std::uint64_t creation_time, std::uint32_t& message_id,
                            std::uint32_t& sequence, std::uint64_t& transmission_time);

    // The connection at a known id, or null.
    GatewayConnection* At(long connection_id) const;
    // Whether any connection exists.
    bool Empty() const;

private:
    static bool KnownId(long connection_id) {
        return connection_id >= 0 && connection_id < static_cast<long>(kSlots);
    }
    HRESULT Refuse(std::u16string text) const;

    std::array<std::unique_ptr<GatewayConnection>, kSlots> connections_;
    std::shared_ptr<GatewayStore> store_;
    HKEY service_key_;
    std::shared_ptr<ISessionReporter> reporter_;
};

// The gateway's own connection kinds: KOV_Connection, VORN_Connection, TPZ_Connection,
// given the services they share (reporter, client book, stop request).
Connectivity::ConnectionMaker GatewayConnectionMaker(GatewayConnectionServices services);

} // namespace mvr4::server
