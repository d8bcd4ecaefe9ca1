#pragma once
// The message operations the codec's converters use, over ISMessage: every field is a
// string field; plain fields are appended, group members too (at position 512).
#include "interfaces/field_id.h"
#include "interfaces/message.h"

#include <string>
#include <string_view>

namespace mvr::xc {

// The position that appends a member of a repeating group.
inline constexpr LONG kGroupPosition = 512;

class MessageFields {
public:
    explicit MessageFields(ISMessage* message) : message_(message) {}

    // S_OK with the value, S_FALSE when absent (out untouched), or the failure.
    HRESULT Get(FieldID id, std::u16string& out) const;
    // Whether the field is present (a failed read counts as absent).
    bool Has(FieldID id) const;
    HRESULT Set(FieldID id, std::u16string_view value, std::u16string_view name = {},
                LONG position = ISMessage::kAppendPosition) const;
    HRESULT Clear(FieldID id) const { return message_->ClearFieldByID(id); }

    // The slot a field stands in and its value: S_OK with both, S_FALSE when absent.
    HRESULT Find(FieldID id, LONG& position, std::u16string& value) const;
    // The field in a slot: S_OK with its id and value, S_FALSE for a cleared slot,
    // E_INVALIDARG beyond the last slot.
    HRESULT At(LONG position, FieldID& id, std::u16string& value) const;
    // The number of slots, cleared ones included (0 when the count cannot be read).
    LONG Count() const;
    HRESULT Type(MessageType& out) const { return message_->get_Type(&out); }

    ISMessage* Get() const { return message_; }

private:
    ISMessage* message_;
};

} // namespace mvr::xc
