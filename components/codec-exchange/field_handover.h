#pragma once
// Hands the fields Parse collected to the message object, in their order, with their
// names; a field that was cleared while parsing is appended and cleared again, so the
// message ends with the same slots as if each field had been set on it directly.
#include "components/codec-exchange/field_sink.h"
#include "components/codec-exchange/reporter.h"
#include "interfaces/message.h"

namespace mvr::xc {

// A field the message refuses is reported and ends the hand-over with its code.
HRESULT HandOver(const FieldSink& sink, ISMessage* message, const Reporter& reports);

} // namespace mvr::xc
