#pragma once
// The system's configuration store: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT kept in
// one text file in the registry export format, with the Windows calls' semantics and
// error numbers. The file is named by MVR_REGISTRY (default /etc/mvr/registry.reg).
// Key names are opaque strings, never paths on disk.
#include "platform/com/hresult.h"

#include <string>

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

// Predefined roots (never closed).
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_LOCAL_MACHINE;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Each returns ERROR_SUCCESS or a Win32 error number (2, 5, 13, 234, 259, ...).
// Names are UTF-16; a null or empty subkey opens the key itself again.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR cls, DWORD options,
                        REGSAM access, void* security, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
// data may be null to ask the size; *size is in bytes (strings include their NUL as stored).
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey);  // fails with 5 when the key has subkeys
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey); // the key and all below it
// *name_len in characters, without the NUL on return; 234 when the buffer is short,
// 259 past the last item. Subkeys sorted case-insensitively; values in file order.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_len, DWORD* reserved,
                      LPWSTR cls, DWORD* cls_len, void* last_write);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_len, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* data_len);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* cls_len, DWORD* reserved,
                         DWORD* subkeys, DWORD* max_subkey_len, DWORD* max_class_len,
                         DWORD* values, DWORD* max_value_name_len, DWORD* max_value_len,
                         DWORD* security, void* last_write);

namespace mvr::registry {

// The file in use: $MVR_REGISTRY, or /etc/mvr/registry.reg.
std::string FilePath();

} // namespace mvr::registry
