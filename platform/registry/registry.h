#pragma once
// The system's configuration store: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT kept in
// one text file in the registry export format, with the Windows calls' semantics and
// error numbers. The file is named by MVR_REGISTRY (default /etc/mvr/registry.reg).
// Key names are opaque strings, never paths on disk.
#include "platform/base/hresult.h"

#include <memory>
#include <string>
#include <string_view>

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
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100; // accepted and ignored: there is one view
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
inline constexpr REGSAM GENERIC_ALL = 0x10000000;
inline constexpr REGSAM GENERIC_WRITE = 0x40000000;
inline constexpr REGSAM GENERIC_READ = 0x80000000;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Each returns ERROR_SUCCESS or a Win32 error number: 2 not found, 5 denied (a write
// through a key opened without the right), 6 a handle that is not open, 87 a bad argument
// or a name the file cannot carry (control characters, unpaired surrogates), 161 an empty
// key name in a path, 234 more data, 259 no more items, 1018 the key was deleted; writes
// also 1015 while the file has faults, 1113 for a name or text that an 8-bit (REGEDIT4)
// file cannot hold, and 1460 when the file lock is not had in 10 s.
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
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subkey); // fails with 5 when the key has subkeys
// The key and all below it; with a null or empty subkey, all the key's values and
// subkeys, keeping the key.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subkey);
// *name_len in characters, without the NUL on return; 234 when the buffer is short,
// 259 past the last item. Subkeys sorted case-insensitively; values in file order.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_len, DWORD* reserved,
                      LPWSTR cls, DWORD* cls_len, void* last_write);
// The older form: name_len is the buffer's size in characters, NUL included.
LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_len);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_len, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* data_len);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* cls_len, DWORD* reserved, DWORD* subkeys,
                         DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values,
                         DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security,
                         void* last_write);

namespace mvr::registry {

// A name or text that the file's 8-bit code page cannot hold.
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// The file in use: $MVR_REGISTRY, or /etc/mvr/registry.reg.
std::string FilePath();

// What was wrong with the file when it was last read ("line 12: ..."), empty when it read
// cleanly. While the file has faults the calls read what could be understood and refuse
// every write with ERROR_REGISTRY_CORRUPT, so a rewrite never drops the operator's lines.
std::string LoadErrors();

// Typed reads and writes with the results the system's key class gives: a value of
// another type is ERROR_INVALID_DATA (13), one that does not fit ERROR_MORE_DATA (234)
// (a DWORD read of a longer value of another type included), a missing one
// ERROR_FILE_NOT_FOUND. QueryDWORDValue writes value only on success.
LSTATUS QueryDWORDValue(HKEY key, LPCWSTR name, DWORD& value);
// chars: the buffer's size in characters; on success the characters stored, NUL included.
// REG_SZ or REG_EXPAND_SZ (returned unexpanded), ending in a NUL.
LSTATUS QueryStringValue(HKEY key, LPCWSTR name, LPWSTR buffer, ULONG* chars);
// REG_MULTI_SZ, ending in two NULs (or one, when empty).
LSTATUS QueryMultiStringValue(HKEY key, LPCWSTR name, LPWSTR buffer, ULONG* chars);
LSTATUS SetDWORDValue(HKEY key, LPCWSTR name, DWORD value);
// Stores the text and its NUL; type is REG_SZ or REG_EXPAND_SZ.
LSTATUS SetStringValue(HKEY key, LPCWSTR name, std::u16string_view text, DWORD type = REG_SZ);

// Closes a key when it goes out of scope.
class KeyCloser {
public:
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<HKEY__, KeyCloser>;

} // namespace mvr::registry
