#pragma once
// The registry export format: reading (UTF-16LE with BOM, UTF-8 or 8-bit text) and
// writing (UTF-8).
#include "platform/registry/tree.h"

#include <string>
#include <string_view>
#include <vector>

namespace mvr::registry {

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Applies the file's sections to tree as an import does: [-Key] removes a key and all
// below it, "Name"=- removes a value. Each line that cannot be understood is skipped and
// described in errors ("line 7: ...").
void ParseRegFile(std::string_view bytes, Tree& tree, std::vector<std::string>& errors);

std::string FormatRegFile(const Tree& tree);

} // namespace mvr::registry
