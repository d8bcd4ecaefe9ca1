#pragma once
// The remote interfaces this process carries, found by interface id. The layer knows
// none of them itself: the library that holds an interface's schema registers its stub
// (the server's side) and its proxy (the client's side), and a server and its clients
// make that registration before they serve or activate.
#include "platform/rpc/call.h"

#include <optional>
#include <span>

namespace mvr::rpc {

namespace detail {
struct ClientLink;
}

// Where a stub's calls run and how it calls back into the client that holds it. An
// object's interfaces are served twice: for the client's calls, and for the calls it
// makes from a callback into it (`nested`), which never wait behind the others.
struct StubSite {
    detail::CallSite calls;
    detail::CallSite nested;
    std::shared_ptr<detail::CallbackLink> callbacks;
};

// A capability as activation returns it, before its schema is known.
using AnyCapability = detail::LoopOwned<detail::CapBox<capnp::Capability>>;

struct RemoteInterface {
    IID iid;
    // Server, on the loop thread: the capability that runs calls of `iid` on `object`;
    // E_NOINTERFACE (or the object's failure) when the object does not answer for it.
    HRESULT(*serve)
    (const ComPtr<IUnknown>& object, const StubSite& site, capnp::Capability::Client& out);
    // Client: a proxy implementing `iid` over `cap`, a capability of the interface's
    // schema.
    ComPtr<IUnknown> (*proxy)(std::shared_ptr<detail::ClientLink> link, AnyCapability cap);
};

// Makes `interfaces` remotable in this process; an id registered already keeps its
// first entry, so repeating the registration is harmless. Any thread.
void RegisterRemoteInterfaces(std::span<const RemoteInterface> interfaces);

namespace detail {

std::optional<RemoteInterface> FindRemoteInterface(const IID& iid);

// On the loop thread: answers one interface of an activated object into `out`, with the
// capability for the client's calls and the one for its calls from callbacks.
void WriteInterface(wire::Interface::Builder out, const IID& iid, const ComPtr<IUnknown>& object,
                    const StubSite& site);

} // namespace detail
} // namespace mvr::rpc
