// The Reg* calls over the store and the handle table.
#include "platform/registry/registry.h"

#include "platform/registry/handles.h"
#include "platform/registry/store.h"
#include "platform/registry/tree.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

using mvr::registry::Handles;
using mvr::registry::Node;
using mvr::registry::OpenKey;
using mvr::registry::Store;
using mvr::registry::Tree;

namespace {

// DeleteKey passes this mask to Open, which accepts a handle holding any one of these bits, not
// all three.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE;

// A null pointer becomes the empty view, so a null value name and an empty one find the same
// value.
std::u16string_view View(LPCWSTR text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

// A null, empty or lone-backslash subkey leaves error at ERROR_SUCCESS and parts empty, which
// callers treat as the handle's own key.
struct ParsedPath {
    LSTATUS error = ERROR_SUCCESS;
    std::vector<std::u16string> parts;
};

// "a\b\c" into its key names; a trailing backslash is allowed, a leading one or an
// empty name is not.
ParsedPath SplitSubkey(LPCWSTR subkey) {
    ParsedPath out;
    auto rest = View(subkey);
    // Only one trailing backslash is dropped: "a\b\\" still ends in an empty part and fails with
    // ERROR_BAD_PATHNAME.
    if (!rest.empty() && rest.back() == u'\\')
        rest.remove_suffix(1);
    if (rest.empty())
        return out;
    while (true) {
        // Each pass takes the text up to the next backslash, so "a\b" yields "a" then "b"; npos on
        // the last part ends the loop.
        auto sep = rest.find(u'\\');
        auto part = rest.substr(0, sep);
        // An empty part comes from a leading backslash or two in a row, as in "\a" or "a\\b".
        if (part.empty()) {
            out.error = ERROR_BAD_PATHNAME;
            return out;
        }
        // The two errors are kept apart so callers can treat them differently: open and delete
        // turn ERROR_INVALID_PARAMETER into not found, while create returns it.
        if (!mvr::registry::IsValidKeyName(part)) {
            out.error = ERROR_INVALID_PARAMETER;
            return out;
        }
        out.parts.emplace_back(part);
        if (sep == std::u16string_view::npos)
            return out;
        rest.remove_prefix(sep + 1);
    }
}

// The handle's own path followed by the parsed parts, giving the key's full path below its root.
std::vector<std::u16string> Join(const std::vector<std::u16string>& a,
                                 const std::vector<std::u16string>& b) {
    std::vector<std::u16string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A root that was never written to reads as an empty key.
const Node& EmptyNode() {
    // A function-local static so Resolve can hand out its address; writes never reach it, because
    // ResolveForWrite adds the real root instead.
    static const Node empty(u"");
    return empty;
}

// The key a handle names, or null when it was deleted.
const Node* Resolve(const Tree& tree, const OpenKey& key) {
    // A handle on a root that was never created still resolves, to the empty node; a deeper path
    // that no longer exists gives null.
    if (const Node* node = tree.Find(key.root, key.path))
        return node;
    return key.path.empty() ? &EmptyNode() : nullptr;
}

Node* ResolveForWrite(Tree& tree, const OpenKey& key) {
    // A write through a root handle adds that root on demand; a deeper key is never recreated, so
    // null there means it was deleted.
    if (key.path.empty())
        return &tree.RootOrAdd(key.root);
    return tree.Find(key.root, key.path);
}

// Looks the handle up and checks it may do what is asked.
LSTATUS Open(HKEY hkey, REGSAM needed, OpenKey& key) {
    auto found = Handles::Instance().Get(hkey);
    if (!found)
        return ERROR_INVALID_HANDLE;
    // A handle marked by DeleteKey fails here, before any store access.
    if (found->deleted)
        return ERROR_KEY_DELETED;
    // needed of 0 skips the check; a nonzero mask passes when the handle holds any one of its
    // bits.
    if (needed && (found->access & needed) == 0)
        return ERROR_ACCESS_DENIED;
    // The entry is moved out of the returned optional; later steps use this copy of root, path and
    // access.
    key = *std::move(found);
    return ERROR_SUCCESS;
}

// Reads through the key a handle names.
template <class F> LSTATUS ReadKey(const OpenKey& key, F&& f) {
    // f's status becomes the callback's result, with ERROR_KEY_DELETED returned instead when the
    // handle's key is gone.
    return Store::Instance().Read([&](const Tree& tree) -> DWORD {
        const Node* node = Resolve(tree, key);
        return node ? f(*node) : ERROR_KEY_DELETED;
    });
}

// Changes the key a handle names; f sets changed when it altered something.
template <class F> LSTATUS WriteKey(const OpenKey& key, F&& f) {
    return Store::Instance().Write([&](Tree& tree, bool& changed) -> DWORD {
        // Unlike ReadKey, a root handle always yields a node here, since the root is added when
        // missing.
        Node* node = ResolveForWrite(tree, key);
        return node ? f(*node, changed) : ERROR_KEY_DELETED;
    });
}

// Writes the name and a terminating zero, so out needs name.size() + 1 units; a 5-unit name needs
// room for 6.
void CopyName(std::u16string_view name, LPWSTR out) {
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
}

// Keys carry no class: a class buffer with room gets an empty string, and the length becomes 0.
void EmptyClass(LPWSTR cls, DWORD* cls_len) {
    if (cls && cls_len && *cls_len > 0)
        cls[0] = 0;
    if (cls_len)
        *cls_len = 0;
}

// Every key reports the same time, the store's last write, split low half first into two DWORDs as
// in a FILETIME and copied bytewise because last_write is untyped.
void PutLastWrite(void* last_write) {
    if (!last_write)
        return;
    ULONGLONG time = Store::Instance().LastWriteTime();
    DWORD parts[2] = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    std::memcpy(last_write, parts, sizeof parts);
}

// Length in UTF-16 units of the longest subkey name or value name, as subkeys selects; 0 when
// there are none.
std::size_t LongestName(const Node& node, bool subkeys) {
    std::size_t longest = 0;
    if (subkeys) {
        for (const auto& [folded, child] : node.Subkeys())
            longest = std::max(longest, child->Name().size());
    } else {
        for (const auto& value : node.Values())
            longest = std::max(longest, value.name.size());
    }
    return longest;
}

// Size in bytes of the largest value data, 0 for a key with no values.
std::size_t LongestData(const Node& node) {
    std::size_t longest = 0;
    for (const auto& value : node.Values())
        longest = std::max(longest, value.data.size());
    return longest;
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY hkey, LPCWSTR subkey, DWORD /*options*/, REGSAM access, PHKEY result) {
    // result is cleared right after this check, so it is null on every later failure.
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey key;
    // Open is called with needed 0: opening a subkey requires no particular right on the parent
    // handle.
    if (LSTATUS error = Open(hkey, 0, key))
        return error;
    auto path = SplitSubkey(subkey);
    if (path.error == ERROR_INVALID_PARAMETER)
        return ERROR_FILE_NOT_FOUND; // no key can carry such a name
    if (path.error)
        return path.error;
    // Walks down one part at a time, so a missing middle key and a missing last key both give
    // ERROR_FILE_NOT_FOUND; an empty path only checks that the handle's key still exists.
    LSTATUS error = ReadKey(key, [&](const Node& base) -> DWORD {
        const Node* node = &base;
        for (const auto& part : path.parts)
            if (!(node = node->Subkey(part)))
                return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    });
    // The new handle gets the root and the joined full path, with rights from
    // EffectiveAccess(access) rather than the parent handle's rights.
    if (error)
        return error;
    *result = Handles::Instance().Add(
        OpenKey{key.root, Join(key.path, path.parts), mvr::registry::EffectiveAccess(access)});
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hkey, LPCWSTR subkey, DWORD /*reserved*/, LPWSTR /*cls*/,
                        DWORD /*options*/, REGSAM access, void* /*security*/, PHKEY result,
                        DWORD* disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey key;
    if (LSTATUS error = Open(hkey, 0, key))
        return error;
    auto path = SplitSubkey(subkey);
    // Unlike RegOpenKeyExW, an invalid name comes back as ERROR_INVALID_PARAMETER and a malformed
    // path as ERROR_BAD_PATHNAME.
    if (path.error)
        return path.error;
    auto full = Join(key.path, path.parts);
    // Depth counts the full path: a handle three keys deep plus "a\b" is depth 5, checked before
    // any store access.
    if (full.size() > mvr::registry::kMaxDepth)
        return ERROR_INVALID_PARAMETER;
    // Most calls find the key there already and need not lock the file.
    LSTATUS error = ReadKey(key, [&](const Node& base) -> DWORD {
        const Node* node = &base;
        for (const auto& part : path.parts)
            if (!(node = node->Subkey(part)))
                return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    });
    bool created = false;
    // Only a missing key moves on to the write; success or ERROR_KEY_DELETED from the read skips
    // it.
    if (error == ERROR_FILE_NOT_FOUND) {
        // The read and this write are separate store calls, so the key may exist by now; a second
        // walk then returns success with created left false.
        error = WriteKey(key, [&](Node& base, bool& changed) -> DWORD {
            bool missing = false;
            const Node* node = &base;
            for (const auto& part : path.parts)
                if (!(node = node->Subkey(part))) {
                    missing = true;
                    break;
                }
            if (!missing)
                return ERROR_SUCCESS;
            // The create right of the parent handle is checked only when something must be added;
            // an existing key opens through any handle.
            if ((key.access & KEY_CREATE_SUB_KEY) == 0)
                return ERROR_ACCESS_DENIED;
            Node* walk = &base;
            // SubkeyOrAdd finds or adds each part in turn and reports through created, which picks
            // the disposition below.
            for (const auto& part : path.parts)
                walk = &walk->SubkeyOrAdd(part, &created);
            changed = true;
            return ERROR_SUCCESS;
        });
    }
    if (error)
        return error;
    // REG_OPENED_EXISTING_KEY covers both the key the read found and one that appeared before the
    // write.
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = Handles::Instance().Add(
        OpenKey{key.root, std::move(full), mvr::registry::EffectiveAccess(access)});
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hkey) {
    // Closing either predefined root succeeds and changes nothing; any other handle that Remove
    // does not find gives ERROR_INVALID_HANDLE, so a second close fails.
    if (hkey == HKEY_CLASSES_ROOT || hkey == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    return Handles::Instance().Remove(hkey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hkey, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size) {
    // A data buffer without a size is refused, since its length would be unknown.
    if (reserved || (data && !size))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    if (LSTATUS error = Open(hkey, KEY_QUERY_VALUE, key))
        return error;
    return ReadKey(key, [&](const Node& node) -> DWORD {
        const auto* value = node.FindValue(View(name));
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        if (type)
            *type = value->type;
        // With no size pointer, only the type is returned.
        if (!size)
            return ERROR_SUCCESS;
        auto needed = static_cast<DWORD>(value->data.size());
        // A 10-byte value with *size 4 gives ERROR_MORE_DATA and *size 10, copying nothing; with
        // data null, only the size is filled in.
        if (data && *size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (data)
            std::copy(value->data.begin(), value->data.end(), data);
        *size = needed;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetValueExW(HKEY hkey, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                       DWORD size) {
    // A null data with size 0 stores an empty value.
    if (!data && size > 0)
        return ERROR_INVALID_PARAMETER;
    auto value_name = View(name);
    if (!mvr::registry::IsValidValueName(value_name))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    if (LSTATUS error = Open(hkey, KEY_SET_VALUE, key))
        return error;
    // The bytes are copied before the write so the callback can move them into the node.
    std::vector<BYTE> bytes(data, data + size);
    return WriteKey(key, [&](Node& node, bool& changed) -> DWORD {
        const auto* old = node.FindValue(value_name);
        // The stored name is compared exactly too: when the found value's name differs from
        // value_name, the value is set again and changed is reported.
        if (old && old->type == type && old->data == bytes && old->name == value_name)
            return ERROR_SUCCESS; // already so: spare the file a rewrite
        node.SetValue(value_name, type, std::move(bytes));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY hkey, LPCWSTR name) {
    OpenKey key;
    if (LSTATUS error = Open(hkey, KEY_SET_VALUE, key))
        return error;
    return WriteKey(key, [&](Node& node, bool& changed) -> DWORD {
        // changed also serves as found: deleting a missing value gives ERROR_FILE_NOT_FOUND and no
        // rewrite.
        changed = node.DeleteValue(View(name));
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

namespace {

// Deletes the key at path below the handle's key; the whole tree or only a leaf key.
LSTATUS DeleteKey(HKEY hkey, LPCWSTR subkey, bool tree) {
    OpenKey key;
    if (LSTATUS error = Open(hkey, kWriteRights, key))
        return error;
    auto path = SplitSubkey(subkey);
    // As in RegOpenKeyExW, a name no key can carry reads as not found.
    if (path.error == ERROR_INVALID_PARAMETER)
        return ERROR_FILE_NOT_FOUND;
    if (path.error)
        return path.error;
    auto full = Join(key.path, path.parts);
    if (full.empty() && !tree)
        return ERROR_ACCESS_DENIED; // a root is never deleted
    // RegDeleteTreeW with no subkey empties the handle's own key of subkeys and values but keeps
    // the key, so the handle stays usable; for a root handle, full is empty and this branch is
    // taken.
    bool only_below = tree && path.parts.empty();
    LSTATUS error = Store::Instance().Write([&](Tree& t, bool& changed) -> DWORD {
        // The handle's own key must still exist, even when the target lies below it.
        if (!Resolve(t, key))
            return ERROR_KEY_DELETED;
        if (only_below) {
            Node* node = ResolveForWrite(t, key);
            // changed is set only when something was there, so clearing an empty key causes no
            // rewrite.
            changed = !node->Subkeys().empty() || !node->Values().empty();
            node->Clear();
            return ERROR_SUCCESS;
        }
        // full is never empty here, as the cases with it empty returned or took the branch above;
        // {a,b,c} gives parent {a,b} and child "c".
        std::span parent_path(full.begin(), full.end() - 1);
        Node* parent = t.Find(key.root, parent_path);
        Node* node = parent ? parent->Subkey(full.back()) : nullptr;
        if (!node)
            return ERROR_FILE_NOT_FOUND;
        // RegDeleteKeyW removes only a key without subkeys; its values go with it.
        if (!tree && !node->Subkeys().empty())
            return ERROR_ACCESS_DENIED;
        parent->RemoveSubkey(full.back());
        changed = true;
        return ERROR_SUCCESS;
    });
    // Handles are marked only after the store write succeeded, with only_below passed along.
    if (error == ERROR_SUCCESS)
        Handles::Instance().MarkDeleted(key.root, full, only_below);
    return error;
}

} // namespace

LSTATUS RegDeleteKeyW(HKEY hkey, LPCWSTR subkey) {
    return DeleteKey(hkey, subkey, false);
}

LSTATUS RegDeleteTreeW(HKEY hkey, LPCWSTR subkey) {
    return DeleteKey(hkey, subkey, true);
}

LSTATUS RegEnumKeyExW(HKEY hkey, DWORD index, LPWSTR name, DWORD* name_len, DWORD* reserved,
                      LPWSTR cls, DWORD* cls_len, void* last_write) {
    if (!name || !name_len || reserved)
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    if (LSTATUS error = Open(hkey, KEY_ENUMERATE_SUB_KEYS, key))
        return error;
    LSTATUS error = ReadKey(key, [&](const Node& node) -> DWORD {
        // An index past the end gives ERROR_NO_MORE_ITEMS, which ends a caller's loop over 0, 1, 2
        // and so on.
        if (index >= node.SubkeyCount())
            return ERROR_NO_MORE_ITEMS;
        const auto& child_name = node.SubkeyAt(index).Name();
        // *name_len must count the terminator: a 4-unit name needs at least 5, leaves *name_len
        // unchanged on ERROR_MORE_DATA, and sets it to 4 on success.
        if (*name_len <= child_name.size())
            return ERROR_MORE_DATA;
        CopyName(child_name, name);
        *name_len = static_cast<DWORD>(child_name.size());
        return ERROR_SUCCESS;
    });
    // Class and time are filled in only on success.
    if (error == ERROR_SUCCESS) {
        EmptyClass(cls, cls_len);
        PutLastWrite(last_write);
    }
    return error;
}

LSTATUS RegEnumKeyW(HKEY hkey, DWORD index, LPWSTR name, DWORD name_len) {
    // name_len is a local copy, so the length written back is not returned to the caller.
    return RegEnumKeyExW(hkey, index, name, &name_len, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hkey, DWORD index, LPWSTR name, DWORD* name_len, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* data_len) {
    if (!name || !name_len || reserved || (data && !data_len))
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    if (LSTATUS error = Open(hkey, KEY_QUERY_VALUE, key))
        return error;
    return ReadKey(key, [&](const Node& node) -> DWORD {
        if (index >= node.Values().size())
            return ERROR_NO_MORE_ITEMS;
        const auto& value = node.Values()[index];
        // The same length rule as RegEnumKeyExW, terminator included.
        if (*name_len <= value.name.size())
            return ERROR_MORE_DATA;
        CopyName(value.name, name);
        *name_len = static_cast<DWORD>(value.name.size());
        if (type)
            *type = value.type;
        if (!data_len)
            return ERROR_SUCCESS;
        auto needed = static_cast<DWORD>(value.data.size());
        // When the data does not fit, the name and type are already written and *data_len holds
        // the needed size.
        if (data && *data_len < needed) {
            *data_len = needed;
            return ERROR_MORE_DATA;
        }
        if (data)
            std::copy(value.data.begin(), value.data.end(), data);
        *data_len = needed;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hkey, LPWSTR cls, DWORD* cls_len, DWORD* reserved, DWORD* subkeys,
                         DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values,
                         DWORD* max_value_name_len, DWORD* max_value_len, DWORD* security,
                         void* last_write) {
    if (reserved)
        return ERROR_INVALID_PARAMETER;
    OpenKey key;
    // The key's counts are guarded by the value-query right.
    if (LSTATUS error = Open(hkey, KEY_QUERY_VALUE, key))
        return error;
    // Null outputs are skipped; counts are narrowed to DWORD.
    auto put = [](DWORD* out, std::size_t n) {
        if (out)
            *out = static_cast<DWORD>(n);
    };
    LSTATUS error = ReadKey(key, [&](const Node& node) -> DWORD {
        put(subkeys, node.SubkeyCount());
        put(max_subkey_len, LongestName(node, true));
        // Class lengths and security size are always 0, as keys carry neither.
        put(max_class_len, 0);
        put(values, node.Values().size());
        put(max_value_name_len, LongestName(node, false));
        put(max_value_len, LongestData(node));
        put(security, 0);
        return ERROR_SUCCESS;
    });
    if (error == ERROR_SUCCESS) {
        EmptyClass(cls, cls_len);
        PutLastWrite(last_write);
    }
    return error;
}
