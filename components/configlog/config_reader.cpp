/*
 * Serves configuration reads from HKEY_LOCAL_MACHINE below a root path. Each call builds its key
 * path with KeyPath, holds the key open through OpenKey for the length of the call, and turns
 * registry results into HRESULTs. String and number reads check the stored type and size, and key
 * and value listings are copied into an IEnumVARIANT. Debugger texts around each read take the
 * form chosen by ReadTexts at construction, and values whose names hold a secret word are masked.
 */
#include "components/configlog/config_reader.h"

#include "components/configlog/report_text.h"
#include "platform/com/enumvariant.h"
#include "platform/debug/output.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"

#include <cstring>
#include <new>
#include <vector>

namespace mvr::configlog {

namespace {

using mvr::text::FormatW;

// Closes the key when the read ends.
class OpenKey {
public:
    OpenKey(const std::u16string& path) {
        // Opened with write access as well as read; on failure the status is kept for Result and
        // key_ stays null, which every caller checks before use.
        status_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key_);
        if (status_ != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~OpenKey() {
        if (key_)
            RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    // Meaningful only when Get() is null; after a successful open it maps ERROR_SUCCESS to S_OK.
    HRESULT Result() const { return HRESULT_FROM_WIN32(static_cast<DWORD>(status_)); }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
    LONG status_ = ERROR_SUCCESS;
};

HRESULT FromWin32(LONG status) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

void Debug(const std::u16string& text) {
    OutputDebugStringW(text.c_str());
}

} // namespace

std::u16string KeyPath(std::u16string_view root, BSTR section) {
    std::u16string path(root);
    const std::u16string_view name = CText(section);
    if (name.empty()) {
        if (!path.empty() && path.back() == u'\\')
            path.pop_back();
        return path;
    }
    if (path.empty() || path.back() != u'\\')
        path += u'\\';
    path += name;
    return path;
}

HRESULT ConfigReader::GetString(BSTR section, BSTR field, BSTR* value) const {
    // The field name is copied so that it is NUL-terminated for the registry calls and can be
    // tested by IsSecretName.
    const std::u16string name(CText(field));
    if (texts_ == ReadTexts::WithArguments)
        Debug(FormatW(u"CConfAndLog::GetConfigString(Start ... Section: %s Field: %s)",
                      std::u16string(CText(section)), name));
    else
        Debug(u"CConfAndLog::GetConfigString(Start ... ");
    // Checked after the start text, so a call with a null output is still traced.
    if (!value)
        return E_INVALIDARG;
    const OpenKey key(KeyPath(root_, section));
    if (!key.Get())
        return key.Result();

    std::vector<BYTE> data;
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A size query first; the loop then reads into a buffer of the reported size and asks again
    // with the new size while the value keeps growing.
    LONG status = RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between asking its size and reading it.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        // Checked on every pass, because a retry may find the value rewritten with another type.
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        // When the size is zero, data stays empty and a null buffer is passed, so the call only
        // reports the size again.
        data.resize(size);
        status = RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type,
                                  data.empty() ? nullptr : data.data(), &size);
        if (status == ERROR_SUCCESS)
            break;
    }
    if (status != ERROR_SUCCESS)
        return FromWin32(status);
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    // A value stored with no bytes at all, not even a NUL, gives S_OK and a null BSTR.
    if (size == 0) {
        *value = nullptr;
    } else {
        const UINT units = size / 2;
        std::u16string text(units, u'\0');
        std::memcpy(text.data(), data.data(), units * 2);
        // Rejects an odd byte count or text without a stored terminator. For example, ab stored in
        // 6 bytes becomes 3 units ending in NUL, is accepted, and keeps that NUL as the BSTR's
        // last character.
        if (size % 2 != 0 || text.back() != u'\0')
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        BSTR result = SysAllocStringLen(text.data(), units);
        if (!result)
            return E_OUTOFMEMORY;
        *value = result;
    }
    if (texts_ == ReadTexts::WithArguments)
        Debug(FormatW(u"CConfAndLog::GetConfigString(End ... Value: %s)",
                      std::u16string(Shown(name, CText(*value)))));
    else
        Debug(u"CConfAndLog::GetConfigString(End ... ");
    return S_OK;
}

HRESULT ConfigReader::GetNumber(BSTR section, BSTR field, ULONG* value) const {
    const std::u16string name(CText(field));
    if (texts_ == ReadTexts::WithArguments)
        Debug(FormatW(u"CConfAndLog::GetConfigNumber(Start ... Section: %s, Field: %s",
                      std::u16string(CText(section)), name));
    else
        Debug(u"CConfAndLog::GetConfigNumber(Start ... ");
    if (!value)
        return E_INVALIDARG;
    const OpenKey key(KeyPath(root_, section));
    if (!key.Get())
        return key.Result();
    DWORD number = 0;
    DWORD type = REG_NONE;
    // A stored value larger than four bytes fails with ERROR_MORE_DATA, and a shorter one or
    // another type gives ERROR_INVALID_DATA; in both cases *value is not touched.
    DWORD size = sizeof number;
    const LONG status = RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type,
                                         reinterpret_cast<BYTE*>(&number), &size);
    if (status != ERROR_SUCCESS)
        return FromWin32(status);
    if (type != REG_DWORD || size != sizeof number)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    *value = number;
    if (texts_ == ReadTexts::WithArguments) {
        // Only the trace is masked; the number is still returned to the caller.
        if (IsSecretName(name))
            Debug(u"CConfAndLog::GetConfigNumber(End ... Value: ****");
        else
            Debug(FormatW(u"CConfAndLog::GetConfigNumber(End ... Value: %u", number));
    } else {
        Debug(u"CConfAndLog::GetConfigNumber(End ... ");
    }
    return S_OK;
}

HRESULT ConfigReader::EnumKeys(BSTR section, IUnknown** names) const {
    Debug(texts_ == ReadTexts::WithArguments ? u"CConfAndLog::GetConfigEnumKeys(Start ...)"
                                             : u"CConfAndLog::GetConfigEnumKeys(Start ... ");
    // keys=true lists subkey names, and false lists value names.
    const HRESULT hr = enumNames(section, names, true);
    if (SUCCEEDED(hr))
        Debug(texts_ == ReadTexts::WithArguments ? u"CConfAndLog::GetConfigEnumKeys(End ...)"
                                                 : u"CConfAndLog::GetConfigEnumKeys(End ... ");
    return hr;
}

HRESULT ConfigReader::EnumValues(BSTR section, IUnknown** names) const {
    Debug(texts_ == ReadTexts::WithArguments ? u"CConfAndLog::GetConfigEnumValues(Start ...)"
                                             : u"CConfAndLog::GetConfigEnumValues(Start ... ");
    const HRESULT hr = enumNames(section, names, false);
    if (SUCCEEDED(hr))
        Debug(texts_ == ReadTexts::WithArguments ? u"CConfAndLog::GetConfigEnumValues(End ...)"
                                                 : u"CConfAndLog::GetConfigEnumValues(End ... ");
    return hr;
}

HRESULT ConfigReader::enumNames(BSTR section, IUnknown** names, bool keys) const {
    if (!names)
        return E_INVALIDARG;
    const OpenKey key(KeyPath(root_, section));
    if (!key.Get())
        return key.Result();
    DWORD longestKey = 0;
    DWORD longestValue = 0;
    // The longest subkey and value name lengths size a single buffer that is reused for every
    // name.
    LONG status = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, &longestKey,
                                   nullptr, nullptr, &longestValue, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
        return FromWin32(status);
    try {
        // 16 spare units beyond the longest name, since the reported lengths leave out the
        // terminating NUL that the enumeration calls still write.
        std::vector<char16_t> buffer((keys ? longestKey : longestValue) + 16);
        std::vector<Variant> items;
        for (DWORD index = 0;; ++index) {
            // Reset on every pass because the enumeration call overwrites it with the length of
            // the name it returned.
            auto length = static_cast<DWORD>(buffer.size());
            status = keys ? RegEnumKeyExW(key.Get(), index, buffer.data(), &length, nullptr,
                                          nullptr, nullptr, nullptr)
                          : RegEnumValueW(key.Get(), index, buffer.data(), &length, nullptr,
                                          nullptr, nullptr, nullptr);
            // The first index past the last item ends the list; any other error abandons the whole
            // listing.
            if (status == ERROR_NO_MORE_ITEMS)
                break;
            if (status != ERROR_SUCCESS)
                return FromWin32(status);
            // Copies exactly length characters, without the NUL, into a new Variant.
            items.emplace_back(std::u16string_view(buffer.data(), length));
        }
        ComPtr<IEnumVARIANT> enumerator = MakeEnumVariant(std::move(items));
        if (!enumerator)
            return E_OUTOFMEMORY;
        // The result of QueryInterface, which hands the enumerator to the caller as IUnknown, is
        // returned unchanged.
        return enumerator->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(names));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace mvr::configlog
