#pragma once
// The transport's module object: what its sink cannot take (trace lines while no sink is
// held, a worker thread's last words) goes to the event log and trace log of the process
// it is loaded into.
#include "gateway/module/kov_module.h"

#include <string_view>

namespace mvr4::server::orcl {

CKOVModule& OracleModule();

// A trace line only; never throws.
void ModuleTrace(std::u16string_view text) noexcept;

} // namespace mvr4::server::orcl
