#pragma once
// What a class registration may make this process load. A component library runs with
// the process's rights, so only code that nobody but root or the process's own account
// can have written is loaded: an absolute path to a regular file owned by one of them,
// not writable by others, reached through directories (and links) that only their
// owner or root can change. Root-owned sticky directories such as /tmp qualify, as
// others cannot replace what they do not own there.
#include "platform/base/hresult.h"

#include <string>
#include <string_view>

namespace mvr::com_detail {

struct LibraryCheck {
    // S_OK; CO_E_DLLNOTFOUND when the file (or a directory on its way) does not exist;
    // E_ACCESSDENIED when it may not be loaded.
    HRESULT hr = S_OK;
    std::string load_path; // on S_OK: the file to load, with every link resolved
    std::string reason;    // otherwise: why, for the error information
};

LibraryCheck CheckComponentLibrary(const std::string& path);

// The text with every %NAME% of a set environment variable replaced by its value;
// others are left as they stand (as REG_EXPAND_SZ values are expanded).
std::string ExpandEnvironment(std::string_view text);

} // namespace mvr::com_detail
