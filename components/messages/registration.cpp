#include "components/messages/registration.h"

#include "interfaces/classes.h"
#include "platform/registry/registry.h"

#include <memory>
#include <string>

namespace mvr::parcel {

namespace {

constexpr GUID kTypeLibId = Guid("{0098955F-1F03-41D8-8E80-DE1BA76E3D04}");

using Key = std::unique_ptr<HKEY__, registry::KeyCloser>;

} // namespace

HRESULT RegisterTypeLibKey() {
    // A subkey whose default value names the library, where COM and the other
    // components' registrations put it; a value on the class key is not looked at.
    const std::u16string key_name = u"CLSID\\" + FormatGuidW(classes::kParcel.clsid) + u"\\TypeLib";
    HKEY raw = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key_name.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    const Key key(raw);
    const std::u16string text = FormatGuidW(kTypeLibId);
    status =
        RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

} // namespace mvr::parcel
