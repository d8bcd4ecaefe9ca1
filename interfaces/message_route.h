#pragma once
// Who ends a routed message. A scheduler routes each message handed to it by its CompIDs:
// to the trader unless the trader sent it (field 49), then to the listener named by its
// target (field 56; the trader's CompID when absent) unless that is the trader. A message
// can so reach two consumers, one after the other, and only the last may end it:
// - a listener ends every message routed to it (start and stop messages aside);
// - a trader ends a message given to ITrader::NewMessages only when the message is
//   addressed to the trader itself (AddressedToTrader); any other is lent for the call,
//   whatever the call's result, and the trader keeps no pointer to it, nor into it;
// - the scheduler ends what it routes to nobody, or that no listener takes.
#include "interfaces/field_id.h"
#include "interfaces/message.h"

#include <string>
#include <string_view>

namespace mvr {

// The message's target: S_OK with field 56, S_FALSE (target = `trader_compid`) when it has
// none, or the failure of the read.
inline HRESULT MessageTarget(ISMessage* message, std::u16string_view trader_compid,
                             std::u16string& target) {
    Variant value;
    const HRESULT hr = message->GetValueByID(TargetCompID, &value);
    if (hr == S_OK)
        target.assign(value.vt == VT_BSTR ? BstrView(value.bstrVal) : std::u16string_view());
    else if (SUCCEEDED(hr))
        target.assign(trader_compid);
    return hr;
}

// True when the trader whose CompID is `trader_compid` is the message's last consumer. A
// message whose target cannot be read is never routed past the trader, so it is the
// trader's too.
inline bool AddressedToTrader(ISMessage* message, std::u16string_view trader_compid) {
    std::u16string target;
    return FAILED(MessageTarget(message, trader_compid, target)) || target == trader_compid;
}

} // namespace mvr
