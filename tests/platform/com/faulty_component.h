#pragma once
// Classes of a component that answers success without handing out an object.
#include "platform/base/guid.h"

// DllGetClassObject answers S_OK and leaves the pointer null.
inline constexpr CLSID CLSID_NullClassObject = mvr::Guid("{5B0E2C7A-1D43-4E8F-9A61-3C7D2E9F4B10}");
// The class object's CreateInstance answers S_OK and leaves the pointer null.
inline constexpr CLSID CLSID_NullInstance = mvr::Guid("{5B0E2C7A-1D43-4E8F-9A61-3C7D2E9F4B11}");
