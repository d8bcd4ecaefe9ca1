#pragma once
// The fixed names of the component host.
#include <string_view>

namespace mvr::host {

inline constexpr std::u16string_view kServiceName = u"QSV_Service";
inline constexpr std::u16string_view kRootPath = u"Software\\Zarix\\QSV_Service";
inline constexpr std::u16string_view kAppId = u"{DF043918-B9C1-4CFE-8D2F-5B4720E2898E}";
inline constexpr std::u16string_view kExeAppIdKey = u"AppID\\QSV_SERVICE.EXE";
inline constexpr std::u16string_view kVersion = u"3.0.2";
// The account the installed service runs as, unless MVR_SERVICE_USER names another.
inline constexpr std::string_view kServiceUser = "mvr";

} // namespace mvr::host
