#pragma once
// The type library named under the message class's key, beside what every component
// registers for its classes.
#include "platform/com/hresult.h"

namespace mvr::parcel {

// Writes the TypeLib value under HKCR\CLSID\{message class}; the key must exist.
HRESULT RegisterTypeLibValue();

} // namespace mvr::parcel
