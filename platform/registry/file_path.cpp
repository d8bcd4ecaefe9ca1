/*
 * Finds the registry file, from MVR_REGISTRY when it is set and non-empty, else
 * /etc/mvr/registry.reg, and joins the store's load errors into one newline-separated text.
 */
#include "platform/registry/registry.h"

#include "platform/registry/store.h"

#include <cstdlib>

namespace mvr::registry {

std::string FilePath() {
    const char* path = std::getenv("MVR_REGISTRY");
    return path && *path ? std::string(path) : std::string("/etc/mvr/registry.reg");
}

std::string LoadErrors() {
    std::string out;
    for (const auto& error : Store::Instance().Errors()) {
        if (!out.empty())
            out += '\n';
        out += error;
    }
    return out;
}

} // namespace mvr::registry
