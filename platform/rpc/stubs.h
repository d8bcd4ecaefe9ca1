#pragma once
// The server's side of an activated object: runs each incoming call of IBrokerKOV or
// IAdmin on the object, on a worker thread.
#include "platform/rpc/sinks.h"

namespace mvr::rpc::detail {

// On the loop thread: answers one requested interface of `object` into `out`.
void WriteInterface(wire::Interface::Builder out, const IID& iid, const ComPtr<IUnknown>& object,
                    const CallSite& site, const std::shared_ptr<CallbackLink>& link);

// True for the interfaces that can be reached remotely.
bool IsRemotable(const IID& iid);

} // namespace mvr::rpc::detail
