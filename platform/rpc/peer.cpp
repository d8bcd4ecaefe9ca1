/*
 * Describes the caller of an incoming call and answers, for code running inside that call, whether
 * it comes from a named machine. PeerInfo starts with what the endpoint reported; Resolve later
 * fills in the account and groups from the user database, once, guarded by a flag and a mutex.
 * ScopedPeer publishes a peer in a thread-local slot for the length of a call, and CallComesFrom
 * reads that slot. How the name is compared depends on the transport.
 */
#include "platform/rpc/peer.h"

#include "platform/eventlog/eventlog.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/tls_peer.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <cctype>

namespace mvr::rpc {
namespace detail {
namespace {
// The peer of the incoming call this thread runs, or null outside one; only ScopedPeer sets it.
thread_local const PeerInfo* t_peer = nullptr;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
} // namespace

PeerInfo::PeerInfo(Transport transport, std::string who, security::CallContext context)
    : transport_(transport), who_(std::move(who)), context_(std::move(context)) {
    // Over plain TCP the caller is its address alone.
    resolved_ = transport_ == Transport::plain;
}

int PeerInfo::Resolve() const {
    // Fast path without the lock: this acquire load pairs with the release store below, so a true
    // flag also means the resolved context_ is visible.
    if (resolved_.load(std::memory_order_acquire))
        return 0;
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because another thread may have resolved the peer while this
    // one waited.
    if (resolved_.load(std::memory_order_relaxed))
        return 0;
    // The lookup writes into a copy, so a failure leaves context_ untouched and the next call
    // tries again.
    security::CallContext found = context_;
    const int rc = uid ? security::LocalUserContext(*uid, found)
                       : security::AccountContext(certificate_account, context_.domain, found);
    if (rc != 0)
        return rc;
    // The authentication level and machine come from the endpoint, so they override whatever the
    // lookup filled in.
    found.authn_level = context_.authn_level;
    found.peer_machine = context_.peer_machine;
    context_ = std::move(found);
    resolved_.store(true, std::memory_order_release);
    return 0;
}

// The previous peer is saved so that nested scopes restore the outer call's peer when they end.
ScopedPeer::ScopedPeer(const PeerInfo* peer) : previous_(t_peer) {
    t_peer = peer;
}
ScopedPeer::~ScopedPeer() {
    t_peer = previous_;
}

} // namespace detail

bool CallComesFrom(std::u16string_view name) {
    const detail::PeerInfo* peer = detail::t_peer;
    if (!peer || name.empty())
        return false;
    // Both sides are lowercased, so "GW.Example" matches a machine named "gw.example".
    const std::string wanted = detail::Lower(text::ToUtf8(name));
    switch (peer->Kind()) {
    case Transport::unix_socket: {
        const std::string machine = detail::Lower(eventlog::MachineName());
        // This is the text before the first dot: "gw.example.com" gives "gw". A name without a dot
        // gives npos, and the whole name is used.
        const std::string short_name = machine.substr(0, machine.find('.'));
        return wanted == machine || wanted == short_name || wanted == "localhost";
    }
    case Transport::tls: {
        bool matches = false;
        // The certificate identity is read inside the loop's Run. A peer without a TLS box stays
        // false.
        detail::Loop::Get().Run([&] {
            if (auto* box = peer->tls.Get())
                matches = detail::CertificateNames(*box->identity, wanted);
        });
        return matches;
    }
    case Transport::plain:
        return false;
    }
    return false;
}

} // namespace mvr::rpc
