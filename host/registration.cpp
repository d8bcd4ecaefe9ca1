/*
 * Registers the host. It first removes any installed systemd unit, then writes the AppID key's
 * default value and the executable key's AppID value under HKEY_CLASSES_ROOT, and records the
 * LocalService setting. As a service, it also installs a unit built from the running executable's
 * path and environment. Unregistering deletes both key trees and the unit, ignoring their results.
 */
#include "host/registration.h"

#include "host/service_names.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/convert.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace mvr::host {
namespace {

// Creates the key or opens it if it exists, then sets one string value. UniqueKey closes the key
// when the function returns.
LONG WriteClassString(const std::u16string& path, const char16_t* name, std::u16string_view value) {
    HKEY opened = nullptr;
    if (const LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &opened, nullptr);
        error != ERROR_SUCCESS)
        return error;
    const registry::UniqueKey key(opened);
    return registry::SetStringValue(key.get(), name, value);
}

std::u16string AppIdKey() {
    return u"AppID\\" + std::u16string(kAppId);
}

service::UnitOptions Unit() {
    service::UnitOptions options;
    options.name = text::ToUtf8(kServiceName);
    options.description = "MVR component host";
    // The unit runs the same binary that is registering, found through the /proc link.
    // MVR_SERVICE_USER, when set, replaces the default account.
    options.executable = std::filesystem::read_symlink("/proc/self/exe");
    const char* user = std::getenv("MVR_SERVICE_USER");
    options.user = user ? user : std::string(kServiceUser);
    // The service reads the same registry as the program that installed it.
    if (const char* registryFile = std::getenv("MVR_REGISTRY"))
        options.environment.emplace_back("MVR_REGISTRY", registryFile);
    return options;
}

HRESULT Uninstall() {
    const DWORD error =
        service::UninstallUnit(text::ToUtf8(kServiceName), service::UnitDirectory());
    // An absent unit counts as uninstalled, so registering and unregistering succeed on a system
    // without one.
    return error == ERROR_SUCCESS || error == ERROR_SERVICE_DOES_NOT_EXIST
               ? S_OK
               : HRESULT_FROM_WIN32(error);
}

} // namespace

HRESULT RegisterServer(bool as_service) {
    if (const HRESULT hr = Uninstall(); FAILED(hr))
        return hr;
    if (const LONG error = WriteClassString(AppIdKey(), nullptr, kServiceName);
        error != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    if (const LONG error = WriteClassString(std::u16string(kExeAppIdKey), u"AppID", kAppId);
        error != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    const auto serviceName =
        as_service ? std::optional<std::u16string_view>(kServiceName) : std::nullopt;
    if (const LONG error = service::SetLocalService(kAppId, serviceName); error != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    if (as_service) {
        // A unit that cannot be written is a failed registration, not a silent one.
        if (const DWORD error = service::InstallUnit(Unit(), service::UnitDirectory());
            error != ERROR_SUCCESS) {
            std::cerr << "QSV_Service: the systemd unit could not be written (error " << error
                      << ")\n";
            return HRESULT_FROM_WIN32(error);
        }
    }
    return S_OK;
}

HRESULT UnregisterServer() {
    // Deletion results are ignored, so unregistering reports S_OK even when keys or the unit were
    // absent or could not be removed.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, AppIdKey().c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, std::u16string(kExeAppIdKey).c_str());
    Uninstall();
    return S_OK;
}

} // namespace mvr::host
