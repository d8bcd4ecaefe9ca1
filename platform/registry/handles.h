#pragma once
// Open keys. A handle names its key by root and path, so it stays valid however often
// the file is read again; a key deleted through this process marks its handles deleted.
#include "platform/registry/registry.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mvr::registry {

struct OpenKey {
    std::u16string root; // canonical root name
    std::vector<std::u16string> path;
    REGSAM access = 0;
    bool deleted = false;
};

// Generic and maximum rights widened into the key rights they stand for.
REGSAM EffectiveAccess(REGSAM access);

class Handles {
public:
    static Handles& Instance();

    HKEY Add(OpenKey key);
    // The predefined roots too; nullopt for a handle that is not open.
    std::optional<OpenKey> Get(HKEY key);
    bool Remove(HKEY key);
    // Marks the handles of the key at path and below it; with only_below, not the key's own.
    void MarkDeleted(std::u16string_view root, const std::vector<std::u16string>& path,
                     bool only_below);

private:
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, OpenKey> keys_;
    std::uintptr_t next_ = 0x1000;
};

} // namespace mvr::registry
