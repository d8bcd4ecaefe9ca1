#pragma once
// What a remote interface's proxy is made of: calls carried over the client's link,
// with the caller's out pointers given back only where the caller gave them.
#include "platform/rpc/client_link.h"

#include <cstdint>

namespace mvr::rpc::detail {

// The `outs` bits: which out pointers the caller gave.
template <class... P> std::uint8_t Outs(P*... pointers) {
    std::uint8_t bits = 0;
    int i = 0;
    ((bits |= static_cast<std::uint8_t>((pointers != nullptr ? 1 : 0) << i++)), ...);
    return bits;
}

template <class T> void Give(T* out, T value) {
    if (out)
        *out = value;
}

inline void GiveArray(SAFEARRAY** out, SafeArray& array) {
    if (out)
        *out = array.Detach();
}

// An array of the answer; a malformed one fails the call.
inline void TakeArray(wire::SafeArray::Reader in, SafeArray& array, Outcome& o) {
    const HRESULT hr = ReadSafeArray(in, array);
    if (FAILED(hr) && SUCCEEDED(o.hr))
        o.hr = hr, o.error = ErrorRecord();
}

template <class Response> void TakeStatus(Response& response, Outcome& o) {
    o.hr = ReadStatus(response.getStatus(), o.error);
}

// The calls of one interface `Wire` over one link.
template <class Wire> class ProxyBase {
protected:
    ProxyBase(std::shared_ptr<ClientLink> link, LoopOwned<CapBox<Wire>> cap)
        : link_(std::move(link)), cap_(std::move(cap)) {}

    // `start(cap, out)` sends the request and returns the promise that reads the answer.
    // A call made from a callback that came over the same connection goes to the object's
    // capability for such calls, so it never waits behind the call the callback serves. A
    // call kept for its late answer keeps the connection open.
    template <class R, class Start> HRESULT Call(R& r, Start start) {
        const auto& connection = *link_->connection;
        const bool nested = CurrentOrigin() == &connection;
        const HRESULT hr = CallRemote(
            connection.timeout,
            [&](R& o) {
                if (!cap_)
                    throw KJ_EXCEPTION(DISCONNECTED, "proxy without a connection");
                return start(nested && cap_->nested ? *cap_->nested : cap_->cap, o);
            },
            r, {}, {}, link_);
        if (hr == RPC_E_DISCONNECTED)
            *connection.broken = true; // the next activation makes a new connection
        return hr;
    }
    // A call whose answer is its status only.
    template <class Build> HRESULT CallStatus(Build build) {
        Outcome r;
        return Call(r, [&](typename Wire::Client& cap, Outcome& o) {
            return build(cap).send().then([&o](auto&& resp) { TakeStatus(resp, o); });
        });
    }

    std::shared_ptr<ClientLink> link_;
    LoopOwned<CapBox<Wire>> cap_; // released before the link
};

} // namespace mvr::rpc::detail
