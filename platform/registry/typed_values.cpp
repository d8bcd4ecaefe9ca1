// Typed reads and writes over RegQueryValueExW and RegSetValueExW.
#include "platform/registry/registry.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace mvr::registry {
namespace {

// REG_MULTI_SZ is not counted here; QueryMultiStringValue checks for it separately.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// Reads into the caller's buffer of chars characters; size receives the bytes stored.
LSTATUS QueryChars(HKEY key, LPCWSTR name, LPWSTR buffer, ULONG* chars, DWORD& type, DWORD& size) {
    if (!buffer || !chars)
        return ERROR_INVALID_PARAMETER;
    // A count past what a DWORD of bytes holds must not wrap into a small one.
    constexpr ULONG kMaxChars = std::numeric_limits<DWORD>::max() / sizeof(WCHAR);
    // A buffer of 10 characters offers 20 bytes; the clamp keeps the product within a DWORD.
    size = std::min(*chars, kMaxChars) * static_cast<DWORD>(sizeof(WCHAR));
    // On return size holds the bytes RegQueryValueExW stored, and its failure code passes straight
    // back to the caller.
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
}

} // namespace

LSTATUS QueryDWORDValue(HKEY key, LPCWSTR name, DWORD& value) {
    DWORD type = 0;
    DWORD read = 0;
    DWORD size = sizeof read;
    LSTATUS error =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
    // value is left untouched on every failure; data larger than four bytes already fails in
    // RegQueryValueExW.
    if (error)
        return error;
    if (type != REG_DWORD || size != sizeof read)
        return ERROR_INVALID_DATA;
    value = read;
    return ERROR_SUCCESS;
}

LSTATUS QueryStringValue(HKEY key, LPCWSTR name, LPWSTR buffer, ULONG* chars) {
    DWORD type = 0;
    DWORD size = 0;
    if (LSTATUS error = QueryChars(key, name, buffer, chars, type, size))
        return error;
    // size == 0 is tested before the last character is read, so buffer[-1] is never touched. Data
    // "ab" stored without its null is 4 bytes with buffer[1] == 'b', so it is rejected; on success
    // *chars counts the terminator too.
    if (!IsStringType(type) || size % sizeof(WCHAR) != 0 || size == 0 ||
        buffer[size / sizeof(WCHAR) - 1] != 0)
        return ERROR_INVALID_DATA;
    *chars = size / sizeof(WCHAR);
    return ERROR_SUCCESS;
}

LSTATUS QueryMultiStringValue(HKEY key, LPCWSTR name, LPWSTR buffer, ULONG* chars) {
    DWORD type = 0;
    DWORD size = 0;
    if (LSTATUS error = QueryChars(key, name, buffer, chars, type, size))
        return error;
    DWORD n = size / sizeof(WCHAR);
    // A list ends in two nulls: "a\0\0" gives n = 3 with buffer[2] and buffer[1] both 0. A lone
    // null (n = 1) is accepted as the empty list.
    bool terminated =
        size % sizeof(WCHAR) == 0 && n >= 1 && buffer[n - 1] == 0 && (n == 1 || buffer[n - 2] == 0);
    if (type != REG_MULTI_SZ || !terminated)
        return ERROR_INVALID_DATA;
    *chars = n;
    return ERROR_SUCCESS;
}

LSTATUS SetDWORDValue(HKEY key, LPCWSTR name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

LSTATUS SetStringValue(HKEY key, LPCWSTR name, std::u16string_view text, DWORD type) {
    if (!IsStringType(type))
        return ERROR_INVALID_PARAMETER;
    // The copy supplies the terminating null that a string_view does not promise, and the byte
    // count includes it: "ab" is written as 6 bytes.
    std::u16string stored(text);
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(stored.c_str()),
                          static_cast<DWORD>((stored.size() + 1) * sizeof(WCHAR)));
}

} // namespace mvr::registry
