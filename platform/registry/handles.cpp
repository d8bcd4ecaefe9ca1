/*
 * Hands out HKEY values for open keys and maps them back to the key's root and path. Add takes
 * values from a counter that steps by 4, passing over the predefined roots' range and any value
 * still open. Get answers the two predefined roots without a table entry and with full access.
 * MarkDeleted flags the open handles of a removed key. One mutex guards both the table and the
 * counter.
 */
#include "platform/registry/handles.h"

#include "platform/registry/immortal.h"
#include "platform/registry/tree.h"

#include <array>

namespace mvr::registry {
namespace {

struct Predefined {
    std::uintptr_t handle;
    std::u16string_view root;
};

// The values Windows gives the predefined keys.
constexpr std::array<Predefined, 2> kPredefined{{
    {0x80000000, u"HKEY_CLASSES_ROOT"},
    {0x80000002, u"HKEY_LOCAL_MACHINE"},
}};

constexpr std::uintptr_t kHandleStep = 4;

std::uintptr_t HandleValue(HKEY key) {
    return reinterpret_cast<std::uintptr_t>(key);
}

bool IsPredefinedValue(std::uintptr_t value) {
    // Add never hands out a value in this range, so an opened key cannot be mistaken for a root.
    return value >= 0x80000000 && value <= 0x80000006;
}

} // namespace

REGSAM EffectiveAccess(REGSAM access) {
    if (access & (MAXIMUM_ALLOWED | GENERIC_ALL))
        access |= KEY_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= KEY_READ;
    if (access & GENERIC_WRITE)
        access |= KEY_WRITE;
    return access;
}

Handles& Handles::Instance() {
    static Immortal<Handles> instance;
    return *instance;
}

HKEY Handles::Add(OpenKey key) {
    std::lock_guard lock(mutex_);
    std::uintptr_t value = next_;
    // next_ always advances at least once per Add, and a value still in the table is skipped, so
    // no two open handles share a value.
    do {
        value = next_;
        next_ += kHandleStep;
    } while (IsPredefinedValue(value) || keys_.contains(value));
    keys_.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

std::optional<OpenKey> Handles::Get(HKEY key) {
    // The roots need no lock: they come from a constant table and are returned fresh with
    // KEY_ALL_ACCESS.
    for (const auto& predefined : kPredefined)
        if (HandleValue(key) == predefined.handle)
            return OpenKey{std::u16string(predefined.root), {}, KEY_ALL_ACCESS, false};
    std::lock_guard lock(mutex_);
    auto it = keys_.find(HandleValue(key));
    if (it == keys_.end())
        return std::nullopt;
    return it->second;
}

bool Handles::Remove(HKEY key) {
    std::lock_guard lock(mutex_);
    return keys_.erase(HandleValue(key)) > 0;
}

void Handles::MarkDeleted(std::u16string_view root, const std::vector<std::u16string>& path,
                          bool only_below) {
    std::lock_guard lock(mutex_);
    for (auto& [value, key] : keys_) {
        // Example: for path {Software, A} with only_below, a handle on Software\A\B is marked but
        // one on Software\A is not; without only_below, both are marked. Keys under another root,
        // or above the path, are skipped.
        if (!SameName(key.root, root) || key.path.size() < path.size() ||
            (only_below && key.path.size() == path.size()))
            continue;
        bool under = true;
        for (std::size_t i = 0; under && i < path.size(); ++i)
            under = SameName(key.path[i], path[i]);
        if (under)
            key.deleted = true;
    }
}

} // namespace mvr::registry

const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
