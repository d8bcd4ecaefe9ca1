#pragma once
// ILRHook: a scheduler of the component host as its listeners and trader see it.
// Messages handed over pass with the call: the scheduler takes no references.
#include "interfaces/message.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct ILRHook : IUnknown {
    static constexpr IID iid = mvr::Guid("{74438E60-5FE3-11D5-A185-005004F23257}");

    virtual HRESULT NewMessages(INT cMessages, ISMessage** pISMessages) = 0;
    // Reports an unrecoverable failure; restarts nothing by itself.
    virtual HRESULT FatalError(HRESULT hrError, BSTR bstrErrorMsg) = 0;

protected:
    ~ILRHook() = default;
};
