#include "components/messages/control_message.h"

namespace mvr {

HRESULT ControlMessage::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IUnknown::iid || riid == ISMessage::iid) {
        *ppv = static_cast<ISMessage*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The count never falls below the owner's one reference, however many consumers release.
ULONG ControlMessage::Release() {
    ULONG count = count_.load();
    while (count > 1 && !count_.compare_exchange_weak(count, count - 1)) {
    }
    return count > 1 ? count - 1 : 1;
}

} // namespace mvr
