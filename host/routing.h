#pragma once
// Routing one message between the components of a scheduler by its CompIDs.
#include "host/components.h"

namespace mvr::host {

// The code of a delivery that finds no trader (before the trader exists, or after a
// failed re-creation): HRESULT_FROM_WIN32(ERROR_NOT_READY).
inline constexpr HRESULT kNoTrader = HRESULT_FROM_WIN32(21);

// Routes `message` with the components of `set` (null: none exist). A message whose
// sender (field 49, empty when absent) is not the trader's CompID goes to the trader;
// then one whose target (field 56, the trader's CompID when absent) is not the trader's
// CompID goes to the first listener with that CompID. The trader is served first and ends
// only what is addressed to it (interfaces/message_route.h), so the listener, which ends
// what it is given, is the last user of the rest. A message that no component ends is
// ended here, so nothing handed in leaks.
// Returns the routing result (the first failure, or the listener's result).
HRESULT RouteMessage(const ComponentSet* set, ISMessage* message, const Reporter& reporter);

// Ends a message that will be delivered to nobody.
void DropMessage(ISMessage* message);

} // namespace mvr::host
