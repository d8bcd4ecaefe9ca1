#pragma once
// FieldID without its names, for the interfaces that only carry field ids;
// interfaces/field_id.h defines the enumerators (signed 32-bit, as here).
#include "platform/base/types.h"

enum FieldID : LONG;
