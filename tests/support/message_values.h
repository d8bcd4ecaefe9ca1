#pragma once
// Reading a message object's fields in tests.
#include "interfaces/field_id.h"
#include "interfaces/message.h"
#include "platform/com/variant.h"

#include <optional>
#include <string>

namespace mvr::test {

// The field's text, or nullopt when the message does not hold it.
inline std::optional<std::u16string> ValueOf(ISMessage* message, FieldID id) {
    Variant v;
    if (message->GetValueByID(id, &v) != S_OK || v.vt != VT_BSTR)
        return std::nullopt;
    return std::u16string(BstrView(v.bstrVal));
}

} // namespace mvr::test
