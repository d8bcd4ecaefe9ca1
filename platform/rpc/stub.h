#pragma once
// What a remote interface's stub is made of: each incoming call run on a worker with
// the caller's out pointers as the caller gave them, its answer written on the loop.
#include "platform/rpc/call.h"

#include <cstdint>

namespace mvr::rpc::detail {

// Bit `i` of a call's `outs`: the caller gave its i-th out pointer.
template <class T> T* Out(std::uint8_t outs, int i, T& slot) {
    return (outs >> i) & 1 ? &slot : nullptr;
}

// The answer of a call whose result is its status only.
template <class Context> auto StatusReply(Context context) {
    return [context](Outcome& out) mutable {
        WriteStatus(context.getResults().initStatus(), out.hr, out.error);
    };
}

// An array result: its own write failure replaces a successful outcome.
inline void WriteArray(wire::SafeArray::Builder out, const SafeArray& array, Outcome& outcome) {
    const HRESULT hr = WriteSafeArray(out, array.Get());
    if (FAILED(hr) && SUCCEEDED(outcome.hr)) {
        outcome.hr = hr;
        outcome.error = ErrorRecord();
    }
}

} // namespace mvr::rpc::detail
