#pragma once
// The client's side of one connection to a server, shared by every proxy made over
// it; releasing the last proxy closes it.
#include "platform/rpc/call.h"
#include "platform/rpc/config.h"
#include "platform/rpc/remote.capnp.h"
#include "platform/rpc/tls.h"

#include <capnp/rpc-twoparty.h>

#include <atomic>

namespace mvr::rpc::detail {

struct ClientSession {
    std::unique_ptr<TlsSetup> tls;
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyVatNetwork> network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    kj::Maybe<wire::Activator::Client> activator;
    kj::Maybe<kj::Promise<void>> watch; // marks the link broken on disconnect
};

struct ClientLink {
    std::chrono::milliseconds timeout{kDefaultCallTimeoutMs};
    CallSite callbacks; // where the server's callbacks into this process run
    std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
    LoopOwned<ClientSession> session; // destroyed first
};

// A live link to `server` (made when there is none): S_OK, RPC_S_SERVER_UNAVAILABLE
// when it cannot be reached, E_ACCESSDENIED when the secure handshake fails.
// `fresh` tells whether the link was just made.
HRESULT GetLink(std::u16string_view server, std::shared_ptr<ClientLink>& link, bool& fresh);

} // namespace mvr::rpc::detail
