#pragma once
// Every interface method runs its body through Guarded: an exception never leaves
// the component, it becomes a failure code.
#include "platform/com/hresult.h"

#include <new>

namespace mvr::fix {

template <class Body> HRESULT Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return DISP_E_EXCEPTION;
    }
}

} // namespace mvr::fix
