/*
 * Keeps one owned connection per id in a fixed four-slot table and routes each client call to the
 * connection at that id. Unknown ids, and for most calls empty slots, are refused through the
 * session reporter. The constructor fills the table once through a ConnectionMaker;
 * GatewayConnectionMaker supplies the gateway's three concrete kinds. Initialize and Terminate
 * walk the present connections in id order. The destructor releases the connections before the
 * table's store reference.
 */
#include "gateway/service/connectivity.h"

#include "interfaces/gateway_errors.h"
#include "platform/text/format.h"

#include <utility>

namespace mvr4::server {

Connectivity::Connectivity(const ActiveFlags& active, std::shared_ptr<GatewayStore> store,
                           HKEY service_key, const ConnectionMaker& make,
                           std::shared_ptr<ISessionReporter> reporter)
    : store_(std::move(store)), service_key_(service_key), reporter_(std::move(reporter)) {
    // With a null reporter replaced by a no-op reporter, Refuse can always report without a check.
    if (!reporter_)
        reporter_ = std::make_shared<NullSessionReporter>();
    // The loop stops below kAllConnections, so only ids 0 to 2 are ever made and slot 3 stays
    // empty.
    for (std::uint8_t id = 0; id < kAllConnections; ++id) {
        if (active[id])
            connections_[id] = make(id, store_, service_key_);
    }
}

Connectivity::~Connectivity() {
    for (auto& connection : connections_)
        connection.reset();
    store_.reset();
}

HRESULT Connectivity::Initialize() {
    HRESULT first = S_OK;
    for (auto& connection : connections_) {
        if (!connection)
            continue;
        const HRESULT hr = connection->Initialize();
        // Only the first result other than S_OK is kept, and S_FALSE counts as one: results S_OK,
        // E_FAIL, S_FALSE give E_FAIL.
        if (first == S_OK && hr != S_OK)
            first = hr;
    }
    return first;
}

HRESULT Connectivity::Terminate() {
    HRESULT first = S_OK;
    for (auto& connection : connections_) {
        if (!connection)
            continue;
        const HRESULT hr = connection->Terminate();
        if (first == S_OK && hr != S_OK)
            first = hr;
    }
    return first;
}

// Id 3 passes KnownId but its slot is always empty, so it yields null like an inactive id.
GatewayConnection* Connectivity::At(long connection_id) const {
    return KnownId(connection_id) ? connections_[static_cast<std::size_t>(connection_id)].get()
                                  : nullptr;
}

bool Connectivity::Empty() const {
    for (const auto& connection : connections_) {
        if (connection)
            return false;
    }
    return true;
}

HRESULT Connectivity::Refuse(std::u16string text) const {
    reporter_->Error(KOV_E_BAD_ARGUMENT, text);
    return KOV_E_BAD_ARGUMENT;
}

// An unknown id and an id without a connection are refused alike, with the same text.
HRESULT Connectivity::Connect(long connection_id, long timeout_ms, std::u16string* rejected_text) {
    if (GatewayConnection* connection = At(connection_id))
        return connection->Connect(timeout_ms, rejected_text);
    return Refuse(
        mvr::text::FormatW(u"Connectivity::Connect(CID=%d) Cannot fire Connect.", connection_id));
}

HRESULT Connectivity::Disconnect(long connection_id, bool force) {
    if (GatewayConnection* connection = At(connection_id))
        return connection->Disconnect(force);
    return Refuse(mvr::text::FormatW(
        u"Connectivity::Disconnect(CID=%d) : Wrong Connection Id. Cannot fire Disconnect.",
        connection_id));
}

// The range check comes first so that an unknown id is reported, while a known but empty slot
// quietly answers S_FALSE.
HRESULT Connectivity::IsConnectionOK(long connection_id) {
    if (!KnownId(connection_id))
        return Refuse(mvr::text::FormatW(
            u"Connectivity::IsConnectionOK(CID=%d) : Wrong Connection Id.", connection_id));
    GatewayConnection* connection = At(connection_id);
    return connection ? connection->IsConnectionOK() : S_FALSE;
}

HRESULT Connectivity::MonitorLevel(long connection_id, std::uint32_t level) {
    if (!KnownId(connection_id))
        return Refuse(mvr::text::FormatW(
            u"Connectivity::MonitorLevel(CID=%d) : Wrong Connection Id.", connection_id));
    // Only MonitorLevel treats id 3 as all connections; the other routing calls refuse it because
    // its slot is empty.
    if (connection_id == kAllConnections) {
        for (auto& connection : connections_) {
            if (connection)
                (void)connection->MonitorLevel(level);
        }
        return S_OK;
    }
    GatewayConnection* connection = At(connection_id);
    return connection ? connection->MonitorLevel(level) : S_OK;
}

HRESULT Connectivity::SendCTCIMessage(long connection_id, std::uint8_t user_id,
                                      std::u16string& text, std::uint64_t creation_time,
                                      std::uint32_t& message_id, std::uint32_t& sequence,
                                      std::uint64_t& transmission_time) {
    if (GatewayConnection* connection = At(connection_id))
        return connection->SendCTCIMessage(user_id, text, creation_time, message_id, sequence,
                                           transmission_time);
    // The order text is the client's: the report escapes and caps it.
    return Refuse(mvr::text::FormatW(u"Connectivity::SendCTCIMessage(CID=%d,UID=%d,BSTR(Message)="
                                     u"%s) Cannot be send. Connection id is invalid or "
                                     u"connection is not open.",
                                     connection_id, static_cast<int>(user_id), text));
}

// The services are moved into the lambda once, and each call hands them to the new connection; an
// id above 2 gets null.
Connectivity::ConnectionMaker GatewayConnectionMaker(GatewayConnectionServices services) {
    return [services = std::move(services)](std::uint8_t id, std::shared_ptr<GatewayStore> store,
                                            HKEY key) -> std::unique_ptr<GatewayConnection> {
        switch (id) {
        case 0:
            return std::make_unique<KOV_Connection>(std::move(store), key, services);
        case 1:
            return std::make_unique<VORN_Connection>(std::move(store), key, services);
        case 2:
            return std::make_unique<TPZ_Connection>(std::move(store), key, services);
        default:
            return nullptr;
        }
    };
}

} // namespace mvr4::server
