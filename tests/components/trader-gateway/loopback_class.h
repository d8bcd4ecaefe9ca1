#pragma once
// The class of libMVR5_TraderLoopback.so: the real trader with an in-process link, under a
// class id and ProgIDs of its own. In a registry where the product's trader is registered
// too, each keeps its own class id: a test names the one it means, and nothing that creates
// the product's trader by its class id ever gets this one.
#include "platform/com/activation.h"

#include <string_view>

namespace mvr::trader::test {

inline constexpr std::u16string_view kLoopbackTraderClsid =
    u"{D3106FE6-685E-4F82-A1D0-114D5845BF1C}";
inline constexpr ClassRegistration kLoopbackTrader{
    Guid("{D3106FE6-685E-4F82-A1D0-114D5845BF1C}"), u"KOV5_Trader loopback (tests)",
    u"Test.KOV5_TraderLoopback.1", u"Test.KOV5_TraderLoopback"};

} // namespace mvr::trader::test
