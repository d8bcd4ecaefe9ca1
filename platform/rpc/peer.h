#pragma once
// What the server knows about the other end of one connection.
#include "platform/rpc/config.h"
#include "platform/rpc/loop.h"
#include "platform/security/call_context.h"

#include <kj/compat/tls.h>

namespace mvr::rpc::detail {

struct TlsIdentityBox {
    kj::Own<kj::TlsPeerIdentity> identity;
};

struct PeerInfo {
    security::CallContext context;
    Transport transport = Transport::unix_socket;
    LoopOwned<TlsIdentityBox> tls; // the client's certificate (TLS only)
};

// Makes a peer current for this thread while a call runs (CallComesFrom reads it).
class ScopedPeer {
public:
    explicit ScopedPeer(const PeerInfo* peer);
    ~ScopedPeer();
    ScopedPeer(const ScopedPeer&) = delete;
    ScopedPeer& operator=(const ScopedPeer&) = delete;

private:
    const PeerInfo* previous_;
};

} // namespace mvr::rpc::detail
