#pragma once
#include "platform/com/activation.h"

#include <string_view>

namespace mvr::dbtrader {

inline constexpr std::u16string_view kDbTraderClsidText = u"{16D6B230-7EEC-43B7-813E-3C142C2671D2}";

inline constexpr ClassRegistration kDbTraderClass{Guid("{16D6B230-7EEC-43B7-813E-3C142C2671D2}"),
                                                  u"DbTrader Class", u"QSV_Service.DbTrader.1",
                                                  u"QSV_Service.DbTrader"};

} // namespace mvr::dbtrader
