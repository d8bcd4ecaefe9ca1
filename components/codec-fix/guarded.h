#pragma once
// Every interface method runs its body through the platform's guard: an exception never
// leaves the component, it becomes a failure code (DISP_E_EXCEPTION).
#include "platform/com/guarded.h"

namespace mvr::fix {

using mvr::Guarded;

} // namespace mvr::fix
