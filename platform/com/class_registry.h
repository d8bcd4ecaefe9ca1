#pragma once
// Reading and writing the class registry (HKCR) for activation and registration.
#include "platform/base/guid.h"
#include "platform/base/hresult.h"

#include <string>
#include <string_view>

namespace mvr::com_detail {

// The string (REG_SZ or REG_EXPAND_SZ) value `name` (null: the default value) of
// HKCR\<subkey>. Returns ERROR_SUCCESS or the registry's Win32 error
// (ERROR_FILE_NOT_FOUND when the key or value is missing, ERROR_INVALID_DATA for
// another value type). `type`, when given, receives REG_SZ or REG_EXPAND_SZ.
LONG ReadClassString(std::u16string_view subkey, const char16_t* name, std::u16string* value,
                     DWORD* type = nullptr);

// Creates HKCR\<subkey> as needed and sets its string value `name` (null: default).
LONG WriteClassString(std::u16string_view subkey, const char16_t* name, std::u16string_view value);

// Removes HKCR\<subkey> and everything below it; a missing key is not an error.
LONG DeleteClassTree(std::u16string_view subkey);

// "CLSID\{...}" and the same with "\<leaf>" appended.
std::u16string ClsidKey(const GUID& clsid, std::u16string_view leaf = {});

} // namespace mvr::com_detail
