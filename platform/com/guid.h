#pragma once
// Kept so that includes of the old path still build; include platform/base/guid.h.
#include "platform/base/guid.h"
