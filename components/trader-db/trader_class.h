#pragma once
#include "interfaces/classes.h"

#include <string_view>

namespace mvr::dbtrader {

// The class id in registry form: the creator of the messages the trader makes, and part of
// its fallback settings section.
inline constexpr std::u16string_view kDbTraderClsidText = u"{16D6B230-7EEC-43B7-813E-3C142C2671D2}";

} // namespace mvr::dbtrader
