#pragma once
// Configuration reads of both config-and-log components: registry values below
// HKEY_LOCAL_MACHINE\<root path>\<section>, with the result codes Windows gives.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

#include <string>
#include <string_view>

namespace mvr::configlog {

// The debugger texts a component writes around each read.
enum class ReadTexts {
    WithArguments, // "... Section: %s Field: %s)", "... Value: %s)"
    Plain,         // "CConfAndLog::GetConfigString(Start ... " and the like
};

// The key path: root, a "\" unless the root ends in one, and the section; the root
// alone (without a trailing "\") when the section is null or empty.
std::u16string KeyPath(std::u16string_view root, BSTR section);

class ConfigReader {
public:
    explicit ConfigReader(ReadTexts texts) : texts_(texts) {}

    void SetRoot(std::u16string root) { root_ = std::move(root); }
    const std::u16string& Root() const { return root_; }

    // REG_SZ or REG_EXPAND_SZ (unexpanded): a BSTR of the stored characters including
    // the stored NUL; a zero-length value gives S_OK and a null BSTR.
    HRESULT GetString(BSTR section, BSTR field, BSTR* value) const;
    // REG_DWORD only; *value is written on success only.
    HRESULT GetNumber(BSTR section, BSTR field, ULONG* value) const;
    // An IEnumVARIANT of one VT_BSTR per subkey (value) name, in index order.
    HRESULT EnumKeys(BSTR section, IUnknown** names) const;
    HRESULT EnumValues(BSTR section, IUnknown** names) const;

private:
    HRESULT enumNames(BSTR section, IUnknown** names, bool keys) const;

    ReadTexts texts_;
    std::u16string root_;
};

} // namespace mvr::configlog
