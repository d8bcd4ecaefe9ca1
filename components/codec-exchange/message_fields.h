#pragma once
// The message operations the codec's converters use, over ISMessage: every field is a
// string field; plain fields are appended, group members too (at position 512).
#include "interfaces/field_id.h"
#include "interfaces/message.h"

#include <string>
#include <string_view>

namespace mvr::xc {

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
    HRESULT Type(MessageType& out) const { return message_->get_Type(&out); }

    ISMessage* Get() const { return message_; }

private:
    ISMessage* message_;
};

} // namespace mvr::xc
