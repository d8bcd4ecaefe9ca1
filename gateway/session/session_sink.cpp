/*
 * Forwards each IMCTService call from a transport through a shared gate. When the pass from Enter
 * converts to true, the call goes on to it with the same arguments; otherwise the call returns
 * kGone. The sink holds only a shared pointer to the gate.
 */
#include "gateway/session/session_sink.h"

#include "interfaces/gateway_errors.h"

namespace mvr4::server {

namespace {

// The session is gone: nothing is forwarded.
constexpr HRESULT kGone = KOV_E_ILLEGAL_STATE;

} // namespace

HRESULT SessionSink::NetControlReply(BYTE cid, BSTR message) {
    auto pass = gate_->Enter();
    return pass ? pass->NetControlReply(cid, message) : kGone;
}

HRESULT SessionSink::NetDataReply(BYTE cid, BSTR message) {
    auto pass = gate_->Enter();
    return pass ? pass->NetDataReply(cid, message) : kGone;
}

HRESULT SessionSink::NetError(BYTE cid, HRESULT hr, BSTR error) {
    auto pass = gate_->Enter();
    return pass ? pass->NetError(cid, hr, error) : kGone;
}

HRESULT SessionSink::NetTrace(BYTE cid, HRESULT hr, BSTR trace) {
    auto pass = gate_->Enter();
    return pass ? pass->NetTrace(cid, hr, trace) : kGone;
}

HRESULT SessionSink::NetConnect(BYTE cid, HRESULT hr) {
    auto pass = gate_->Enter();
    return pass ? pass->NetConnect(cid, hr) : kGone;
}

HRESULT SessionSink::get_property(BYTE cid, BSTR name, BSTR* value) {
    // A null out pointer is refused before the gate is tried.
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = nullptr;
    // *value is cleared before the gate, so a refused call leaves it null.
    auto pass = gate_->Enter();
    return pass ? pass->get_property(cid, name, value) : kGone;
}

HRESULT SessionSink::put_property(BYTE cid, BSTR name, BSTR value) {
    auto pass = gate_->Enter();
    return pass ? pass->put_property(cid, name, value) : kGone;
}

} // namespace mvr4::server
