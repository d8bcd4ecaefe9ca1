#pragma once
// Callback objects across the connection, both ways: on the server, a proxy for the
// IReport/IMonitor object a client handed over; on the client, the export that runs
// the server's callbacks on the client's local object.
#include "gateway/remote/gateway.capnp.h"
#include "platform/rpc/call.h"

#include "interfaces/monitor.h"
#include "interfaces/report.h"

namespace mvr4::server::remote {

using mvr::ComPtr;
using mvr::rpc::detail::CallbackLink;
using mvr::rpc::detail::CallSite;

// On the loop thread: an IUnknown standing for the client's object (null for none).
ComPtr<IUnknown> MakeSinkProxy(wire::Sink::Reader sink, std::shared_ptr<CallbackLink> link);

// The callback object of a Register call, as the interfaces it offers (both null for an
// object that offers neither: the server's query for them must fail, not find no object).
struct SinkRefs {
    bool present = false;
    ComPtr<IReport> report;
    ComPtr<IMonitor> monitor;
};

// On the caller's thread: what `object` (null allowed) answers for.
SinkRefs SinkOf(IUnknown* object);

// On the loop thread: writes the callback object with the interfaces it answers for.
void WriteSink(wire::Sink::Builder out, const SinkRefs& sink, const CallSite& site);

} // namespace mvr4::server::remote
