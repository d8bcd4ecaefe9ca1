#pragma once
// Control texts quoted in trace lines: a LOGIN carries the member's password after its
// 11-character header, which never leaves the process in clear.
#include <string>
#include <string_view>

namespace mvr4::server::rare {

std::string MaskLogin(std::string_view text);
std::u16string MaskLogin(std::u16string_view text);

} // namespace mvr4::server::rare
