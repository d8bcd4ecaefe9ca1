#pragma once
// Every interface method and every pass of a network thread runs through Guarded: an
// exception never leaves the listener, it becomes a failure code.
#include "platform/com/hresult.h"

#include <new>

namespace mvr::listeners {

template <class Body> HRESULT Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return DISP_E_EXCEPTION;
    }
}

} // namespace mvr::listeners
