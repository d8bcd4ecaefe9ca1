/*
 * Registers class objects with the remote-call server, keeping each cookie so that Revoke, which
 * the destructor also runs, undoes exactly what was registered.
 */
#include "gateway/service/class_objects.h"

namespace mvr4::server {

HRESULT ClassObjects::RegisterSuspended(std::span<const ClassObjectEntry> entries) {
    for (const auto& entry : entries) {
        // An entry with no maker, or a maker that yields null, ends registration with
        // E_OUTOFMEMORY.
        mvr::ComPtr<IClassFactory> factory = entry.make_factory ? entry.make_factory() : nullptr;
        if (!factory)
            return E_OUTOFMEMORY;
        DWORD cookie = 0;
        if (const HRESULT hr = server_.RegisterClassObject(entry.clsid, factory, &cookie);
            FAILED(hr))
            return hr;
        cookies_.push_back(cookie);
    }
    return S_OK;
}

HRESULT ClassObjects::Revoke() {
    HRESULT first = S_OK;
    for (const DWORD cookie : cookies_) {
        if (const HRESULT hr = server_.RevokeClassObject(cookie); FAILED(hr) && first == S_OK)
            first = hr;
    }
    cookies_.clear();
    return first;
}

} // namespace mvr4::server
