#pragma once
// Identifiers of message fields, as listed in interfaces/field_ids.def.
//
// Unscoped, as the interfaces declare it (interfaces/field_id_fwd.h): codecs name
// fields bare (SenderCompID) or qualified (FieldID::SenderCompID).
#include "platform/base/types.h"

enum FieldID : LONG {
#define MVR_FIELD_ID(name, number) name = number,
#include "interfaces/field_ids.def"
#undef MVR_FIELD_ID
};
