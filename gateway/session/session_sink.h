#pragma once
// The sink object a transport is given. It is reference counted like any component
// object, so the transport may hold it as long as it likes; each call passes the session's
// gate and, once the session is gone, is refused with KOV_E_ILLEGAL_STATE instead of
// reaching freed memory.
#include "interfaces/mct_service.h"
#include "platform/sync/sink_gate.h"

#include <memory>

namespace mvr4::server {

using MctSinkGate = mvr::sync::SinkGate<IMCTService>;

class SessionSink final : public mvr::ComObject<SessionSink, IMCTService> {
public:
    explicit SessionSink(std::shared_ptr<MctSinkGate> gate) : gate_(std::move(gate)) {}

    HRESULT NetControlReply(BYTE cid, BSTR message) override;
    HRESULT NetDataReply(BYTE cid, BSTR message) override;
    HRESULT NetError(BYTE cid, HRESULT hr, BSTR error) override;
    HRESULT NetTrace(BYTE cid, HRESULT hr, BSTR trace) override;
    HRESULT NetConnect(BYTE cid, HRESULT hr) override;
    HRESULT get_property(BYTE cid, BSTR name, BSTR* value) override;
    HRESULT put_property(BYTE cid, BSTR name, BSTR value) override;

private:
    std::shared_ptr<MctSinkGate> gate_;
};

} // namespace mvr4::server
