#pragma once
// Kept so that includes of the old path still build; include platform/base/types.h.
#include "platform/base/types.h"
