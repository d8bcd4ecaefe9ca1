// A second process on the test's registry file (named by MVR_REGISTRY): each mode makes one
// change the processes tests then look for. Exit code 0 when the change was made.
#include "platform/registry/registry.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::u16string Wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// "c<child>_<n>", the value names the tests count.
std::u16string Name(int child, int n) {
    return Wide("c" + std::to_string(child) + "_" + std::to_string(n));
}

HKEY Open(std::string_view path, REGSAM access) {
    HKEY key = nullptr;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, access, &key) == ERROR_SUCCESS
               ? key
               : nullptr;
}

DWORD SetDword(HKEY key, const std::u16string& name, DWORD value) {
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// Writes `count` values c<child>_<n> = child * 1000 + n into Software\Shared, and with
// `keys` a subkey k<name> beside each, which takes the other path through the store.
int Write(int child, int count, bool keys) {
    HKEY key = Open("Software\\Shared", KEY_ALL_ACCESS);
    if (!key)
        return 10;
    for (int n = 0; n < count; ++n) {
        if (SetDword(key, Name(child, n), static_cast<DWORD>(child * 1000 + n)))
            return 11;
        HKEY sub = nullptr;
        if (keys && RegCreateKeyExW(key, (u"k" + Name(child, n)).c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &sub, nullptr))
            return 12;
        RegCloseKey(sub);
    }
    RegCloseKey(key);
    return 0;
}

// As the account uid:gid, reads "by root" (2) in Software\Shared and writes "by its account".
int AsAccount(uid_t uid, gid_t gid) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0)
        return 20;
    HKEY key = Open("Software\\Shared", KEY_ALL_ACCESS);
    if (!key)
        return 21;
    DWORD value = 0, size = sizeof value;
    if (RegQueryValueExW(key, u"by root", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                         &size) ||
        value != 2)
        return 22;
    return SetDword(key, u"by its account", 3) ? 23 : 0;
}

int Set(std::string_view path, std::string_view name, DWORD value) {
    HKEY key = Open(path, KEY_SET_VALUE);
    if (!key)
        return 1;
    const DWORD error = SetDword(key, Wide(name), value);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc > 3)
        return Write(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4);
    if (mode == "as-account" && argc > 3)
        return AsAccount(static_cast<uid_t>(std::atoi(argv[2])),
                         static_cast<gid_t>(std::atoi(argv[3])));
    if (mode == "set" && argc > 4)
        return Set(argv[2], argv[3], static_cast<DWORD>(std::atoi(argv[4])));
    if (mode == "delete-tree" && argc > 2)
        return RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(argv[2]).c_str()) == ERROR_SUCCESS ? 0 : 1;
    return 100;
}
