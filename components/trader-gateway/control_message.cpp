/*
 * Answers QueryInterface for IUnknown and ISMessage with this object and adds a reference; any
 * other interface gets E_NOINTERFACE and a null pointer.
 */
#include "components/trader-gateway/control_message.h"

namespace mvr::trader {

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

} // namespace mvr::trader
