#pragma once
// Reading and replacing single fields of a message by tag, as the order handling does it:
// a value is read up to its first NUL, and a replaced field is cleared first so that the
// message never carries the tag twice.
#include "interfaces/field_id.h"
#include "interfaces/message.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::trader {

// The value of `tag`, or nullopt when the message does not hold it.
std::optional<std::u16string> ReadField(ISMessage* message, std::uint32_t tag);

// Sets `tag` to `value`, dropping any earlier value; the result of the append.
HRESULT ReplaceField(ISMessage* message, std::uint32_t tag, std::u16string_view value);

// Appends a string field named `name` (no name when empty); the result of SetField.
HRESULT AppendField(ISMessage* message, FieldID id, std::u16string_view name,
                    std::u16string_view value);

// One field of a message, its value up to its first NUL.
struct MessageField {
    long tag = 0;
    std::u16string value;
};

// Every field of the message in order, cleared slots left out; the failure of a read.
HRESULT ReadAllFields(ISMessage* message, std::vector<MessageField>& out);

// A field that a message is stamped with when `wanted`.
struct FieldStamp {
    FieldID id;
    std::u16string_view name;
    std::u16string value;
    bool wanted;
};

// Marks a message that goes out again under the number it first went with, as FIX asks of a
// message sent again: PossDupFlag Y, its first SendingTime kept in OrigSendingTime (one it
// already carries stays) and `sending_time`, the time it goes now, as its SendingTime. The
// result of setting PossDupFlag.
HRESULT MarkSentAgain(ISMessage* message, std::u16string_view sending_time);

// Appends the wanted stamps in order. The first failure ends it: its code, with the stamp's
// field in `failed`.
HRESULT AppendStamps(ISMessage* message, std::span<const FieldStamp> stamps, FieldID& failed);

} // namespace mvr::trader
