#pragma once
// What the server knows about the other end of one connection.
#include "platform/rpc/config.h"
#include "platform/rpc/loop.h"
#include "platform/security/call_context.h"

#include <kj/compat/tls.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace mvr::rpc::detail {

struct TlsIdentityBox {
    kj::Own<kj::TlsPeerIdentity> identity;
};

class PeerInfo {
public:
    // `context` holds what the endpoint tells (authentication level, machine, domain); the
    // account and groups come from the user database at the first call.
    PeerInfo(Transport transport, std::string who, security::CallContext context);

    // A Unix-socket peer's user, or a certificate's account.
    std::optional<uid_t> uid;
    std::u16string certificate_account;
    LoopOwned<TlsIdentityBox> tls; // the client's certificate (TLS only)

    Transport Kind() const { return transport_; }
    // The caller as the server's limits and messages name it: "uid 1000",
    // "certificate broker1", "address 10.1.2.3".
    const std::string& Who() const { return who_; }

    // Looks the caller up in the user database, once it succeeds (on a worker thread: the
    // database may be remote and slow). 0, or the errno of the failure (EMFILE when the
    // process has no descriptor left), in which case the next call tries again.
    int Resolve() const;
    // The caller's identity; complete once Resolve has succeeded.
    const security::CallContext& Context() const { return context_; }

private:
    const Transport transport_;
    const std::string who_;
    mutable std::mutex mutex_;
    mutable std::atomic<bool> resolved_{false};
    mutable security::CallContext context_;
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
