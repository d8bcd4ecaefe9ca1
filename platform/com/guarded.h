#pragma once
// Runs the body of an interface method or a thread's pass so that no exception leaves it:
// running out of memory answers E_OUTOFMEMORY, any other exception the code the caller
// names (DISP_E_EXCEPTION unless a component's clients expect another).
#include "platform/base/hresult.h"

#include <new>

namespace mvr {

template <class Body>
HRESULT Guarded(Body&& body, HRESULT on_exception = DISP_E_EXCEPTION) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return on_exception;
    }
}

} // namespace mvr
