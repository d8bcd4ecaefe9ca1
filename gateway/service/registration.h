#pragma once
// Registering KOV_Service: its AppID, its two served classes (ProgIDs, and the program as
// their local server) and, as a service, a systemd unit running it as a dedicated user.
#include "platform/base/hresult.h"

#include <filesystem>
#include <string_view>

namespace mvr4::server {

inline constexpr std::u16string_view kAppId = u"{4CBCF409-28AD-11D3-9A21-0040C72DEFFE}";
inline constexpr std::u16string_view kExeAppIdKey = u"AppID\\KOV_Service.EXE";
// The account the installed service runs as, unless MVR_SERVICE_USER names another.
inline constexpr std::string_view kServiceUser = "mvr";

// Removes an installed unit first; as a service writes LocalService, ServiceParameters
// and the unit. A unit that cannot be written fails the registration.
HRESULT RegisterServer(const std::filesystem::path& executable, bool as_service);
// Removes what RegisterServer wrote; S_OK.
HRESULT UnregisterServer();

} // namespace mvr4::server
