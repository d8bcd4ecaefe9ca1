#pragma once
// Kept so that includes of the old path still build; include platform/base/hresult.h.
#include "platform/base/hresult.h"
