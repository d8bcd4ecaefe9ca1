#pragma once
// The server's side of IBrokerKOV and IAdmin: each incoming call run on the object, on
// a worker thread.
#include "platform/rpc/remote_interface.h"

namespace mvr4::server::remote {

// On the loop thread: the capability serving `object` as IBrokerKOV (or IAdmin);
// E_NOINTERFACE when it does not answer for that interface.
HRESULT ServeBroker(const mvr::ComPtr<IUnknown>& object, const mvr::rpc::StubSite& site,
                    capnp::Capability::Client& out);
HRESULT ServeAdmin(const mvr::ComPtr<IUnknown>& object, const mvr::rpc::StubSite& site,
                   capnp::Capability::Client& out);

} // namespace mvr4::server::remote
