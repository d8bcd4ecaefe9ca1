#pragma once
// A plain object whose reference count the tests read.
#include "platform/com/unknown.h"

namespace mvr::test {

class Counted : public ComObject<Counted, IUnknown> {};

} // namespace mvr::test
