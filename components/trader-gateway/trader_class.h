#pragma once
// The trader's identity as the rest of its code needs it: its class id in registry form
// (creator of the messages it makes, and part of its fallback settings section), its
// report module names and the values of its state word.
#include "platform/base/types.h"

#include <string_view>

namespace mvr::trader {

inline constexpr std::u16string_view kClsidText = u"{B6E65F39-4477-479D-B33E-E8F7ADF22F84}";
inline constexpr std::u16string_view kModule = u"KOV5_Trader";
inline constexpr std::u16string_view kLinkModule = u"KOV_Trader";

// The validation status of a client message whose MsgSeqNum is above the expected one.
inline constexpr HRESULT kSequenceGap = static_cast<HRESULT>(0x80028CA1); // TYPE_E_OUTOFBOUNDS

enum State : LONG {
    kCreated = 0,
    kNotSynchronised = 1,
    kLoggedOn = 2,
    kApplicationFlow = 3,
    kError = 5,
    kTerminated = 6,
};

// A client's session is live once its Logon is answered, until it ends.
constexpr bool IsLive(LONG state) {
    return state == kLoggedOn || state == kApplicationFlow;
}

} // namespace mvr::trader
