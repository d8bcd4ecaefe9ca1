#pragma once
// The client's side of its connections to a server. A connection is shared by the objects
// activated over it, one of each class (the server holds a connection to that); another
// object of a class a connection holds already gets a connection of its own. Releasing
// the last proxy over a connection closes it.
#include "platform/rpc/call.h"
#include "platform/rpc/config.h"
#include "platform/rpc/remote.capnp.h"
#include "platform/rpc/tls.h"

#include <capnp/rpc-twoparty.h>

#include <atomic>
#include <vector>

namespace mvr::rpc::detail {

struct ClientSession {
    std::unique_ptr<TlsSetup> tls;
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyVatNetwork> network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    kj::Maybe<wire::Activator::Client> activator;
    kj::Maybe<kj::Promise<void>> watch; // marks the connection broken on disconnect
};

struct ClientConnection {
    std::chrono::milliseconds timeout{kDefaultCallTimeoutMs};
    CallSite callbacks; // where the server's callbacks into this process run
    std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
    bool without_certificate = false; // over TLS, with no client certificate to present
    std::vector<CLSID> classes;       // of its live objects (guarded by the links' lock)
    LoopOwned<ClientSession> session; // destroyed first
};

// One activated object's hold on its connection: the object's class stays taken there
// until the last proxy of the object goes.
struct ClientLink {
    ClientLink(std::shared_ptr<ClientConnection> connection, const CLSID& clsid);
    ~ClientLink();
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    const std::shared_ptr<ClientConnection> connection;
    const CLSID clsid;
};

// A live connection to `server` that holds no object of `clsid` (made when there is
// none), with the class taken on it: S_OK, RPC_S_SERVER_UNAVAILABLE when the server
// cannot be reached, E_ACCESSDENIED (with a text) when the secure handshake fails.
// `fresh` tells whether the connection was just made.
HRESULT GetLink(std::u16string_view server, const CLSID& clsid, std::shared_ptr<ClientLink>& link,
                bool& fresh);

} // namespace mvr::rpc::detail
