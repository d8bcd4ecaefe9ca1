#pragma once
// The gateway service's key below HKEY_LOCAL_MACHINE, read by the service and its book.
#include <string_view>

namespace mvr4::server {

inline constexpr std::u16string_view kServiceKeyPath = u"Software\\ZARIX\\KOV_Service";

} // namespace mvr4::server
