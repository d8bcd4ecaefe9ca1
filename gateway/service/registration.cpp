/*
 * Writes and removes what KOV_Service needs to be found and started: the AppID keys, the
 * LocalService value, an optional systemd unit, and the class and ProgID keys of its two served
 * classes. RegisterServer first removes any installed unit, then writes in a fixed order and
 * returns at the first failure. Values written before the failure stay in place. UnregisterServer
 * removes the same keys and unit and ignores every failure.
 */
#include "gateway/service/registration.h"

#include "gateway/service/service_module.h"
#include "interfaces/classes.h"
#include "platform/com/class_registry.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/convert.h"

#include <array>
#include <cstdlib>
#include <iostream>

namespace mvr4::server {
namespace {

using mvr::com_detail::ClsidKey;
using mvr::com_detail::DeleteClassTree;
using mvr::com_detail::WriteClassString;

// The classes whose keys RegisterServer writes and UnregisterServer deletes.
constexpr std::array<const mvr::ClassRegistration*, 2> kServedClasses = {&mvr::classes::kBrokerKOV,
                                                                         &mvr::classes::kAdmin};

std::u16string AppIdKey() {
    return u"AppID\\" + std::u16string(kAppId);
}

// Builds the systemd unit: name and description are converted to UTF-8, and the user comes from
// MVR_SERVICE_USER when it is set, otherwise kServiceUser.
mvr::service::UnitOptions Unit(const std::filesystem::path& executable) {
    mvr::service::UnitOptions options;
    options.name = mvr::text::ToUtf8(kServiceName);
    options.description = mvr::text::ToUtf8(kDisplayName);
    options.executable = executable;
    const char* user = std::getenv("MVR_SERVICE_USER");
    options.user = user ? user : std::string(kServiceUser);
    // The service reads the same registry as the program that installed it.
    if (const char* registry_file = std::getenv("MVR_REGISTRY"))
        options.environment.emplace_back("MVR_REGISTRY", registry_file);
    return options;
}

// Writes eight values per class, linking CLSID, ProgID and version-independent ProgID both ways
// and naming the program as local server. It stops at the first error and leaves earlier values
// written.
LONG RegisterClassKeys(const mvr::ClassRegistration& cls, const std::filesystem::path& exe) {
    const std::u16string progid(cls.progid);
    const std::u16string vi_progid(cls.version_independent_progid);
    const std::u16string clsid_text = mvr::text::FromUtf8(mvr::FormatGuid(cls.clsid));
    const std::array<std::array<std::u16string, 3>, 8> values = {{
        {ClsidKey(cls.clsid), u"", std::u16string(cls.description)},
        {ClsidKey(cls.clsid, u"ProgID"), u"", progid},
        {ClsidKey(cls.clsid, u"VersionIndependentProgID"), u"", vi_progid},
        {ClsidKey(cls.clsid, u"LocalServer32"), u"", mvr::text::FromUtf8(exe.string())},
        {ClsidKey(cls.clsid), u"AppID", std::u16string(kAppId)},
        {progid + u"\\CLSID", u"", clsid_text},
        {vi_progid + u"\\CLSID", u"", clsid_text},
        {vi_progid + u"\\CurVer", u"", progid},
    }};
    for (const auto& [key, name, value] : values) {
        // An empty name is passed as null so the value lands in the key's default value.
        const LONG error = WriteClassString(key, name.empty() ? nullptr : name.c_str(), value);
        if (error != ERROR_SUCCESS)
            return error;
    }
    return ERROR_SUCCESS;
}

// Deletion results are ignored, so keys already gone do not stop the rest.
void UnregisterClassKeys(const mvr::ClassRegistration& cls) {
    DeleteClassTree(ClsidKey(cls.clsid));
    DeleteClassTree(cls.progid);
    DeleteClassTree(cls.version_independent_progid);
}

// A unit that does not exist counts as removed, so unregistering, or registering on a clean
// system, does not fail here.
HRESULT Uninstall() {
    const DWORD error =
        mvr::service::UninstallUnit(mvr::text::ToUtf8(kServiceName), mvr::service::UnitDirectory());
    return error == ERROR_SUCCESS || error == ERROR_SERVICE_DOES_NOT_EXIST
               ? S_OK
               : HRESULT_FROM_WIN32(error);
}

// The registry error is cast to DWORD before conversion, as HRESULT_FROM_WIN32 expects.
HRESULT FromWin32(LONG error) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

} // namespace

HRESULT RegisterServer(const std::filesystem::path& executable, bool as_service) {
    (void)Uninstall(); // registering again replaces an installed service
    if (const LONG error = WriteClassString(AppIdKey(), nullptr, kServiceName);
        error != ERROR_SUCCESS)
        return FromWin32(error);
    if (const LONG error = WriteClassString(kExeAppIdKey, u"AppID", kAppId); error != ERROR_SUCCESS)
        return FromWin32(error);
    // Without a service name, SetLocalService is given no value, which marks the program as a
    // plain local server.
    const auto service_name =
        as_service ? std::optional<std::u16string_view>(kServiceName) : std::nullopt;
    if (const LONG error = mvr::service::SetLocalService(kAppId, service_name);
        error != ERROR_SUCCESS)
        return FromWin32(error);
    // The unit is written only after the registry values, so a unit failure leaves the AppID and
    // LocalService values written but no class keys.
    if (as_service) {
        if (const DWORD error =
                mvr::service::InstallUnit(Unit(executable), mvr::service::UnitDirectory());
            error != ERROR_SUCCESS) {
            std::cerr << "KOV_Service: the systemd unit could not be written (error " << error
                      << ")\n";
            return HRESULT_FROM_WIN32(error);
        }
    }
    for (const auto* cls : kServedClasses) {
        if (const LONG error = RegisterClassKeys(*cls, executable); error != ERROR_SUCCESS)
            return FromWin32(error);
    }
    return S_OK;
}

// Runs every removal step whatever the earlier ones did, so a partly registered program can still
// be cleaned up.
HRESULT UnregisterServer() {
    DeleteClassTree(AppIdKey());
    DeleteClassTree(kExeAppIdKey);
    (void)Uninstall();
    for (const auto* cls : kServedClasses)
        UnregisterClassKeys(*cls);
    return S_OK;
}

} // namespace mvr4::server
