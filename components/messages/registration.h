#pragma once
// The type library named under the message class's key, beside what every component
// registers for its classes.
#include "platform/base/hresult.h"

namespace mvr::parcel {

// Writes HKCR\CLSID\{message class}\TypeLib with the library's id as its default value.
HRESULT RegisterTypeLibKey();

} // namespace mvr::parcel
