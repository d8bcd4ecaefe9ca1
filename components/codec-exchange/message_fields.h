#pragma once
// The message operations the codec's converters use: every field is a string field;
// plain fields are appended, group members too (at position 512).
//
// Over an ISMessage each operation is a call on the message. Parse works over a field
// sink instead: what it sets is collected there and handed to the message at the end,
// and reads see the sink's fields first, then those the message held before.
#include "components/codec-exchange/field_sink.h"
#include "interfaces/field_id.h"
#include "interfaces/message.h"

#include <string>
#include <string_view>

namespace mvr::xc {

// The position that appends a member of a repeating group.
inline constexpr LONG kGroupPosition = 512;

// The message object's rule for the ids it takes.
constexpr bool IsMessageFieldId(FieldID id) {
    return id >= IvalidFieldValue && id <= ZarixNotUsedTagId;
}

class MessageFields;

// The sink a converter may append to straight away: one with no message below it, so that
// every value read is the sink's own (it lives as long as the fields) and no read can
// fail. Parse always collects into such a sink. Null otherwise.
FieldSink* OwnSink(const MessageFields& message);

class MessageFields {
public:
    explicit MessageFields(ISMessage* message) : message_(message) {}
    // Fields collected in `sink`, over those `below` (may be null) already holds.
    explicit MessageFields(FieldSink& sink, ISMessage* below = nullptr)
        : message_(below), sink_(&sink) {}

    // S_OK with the value, S_FALSE when absent (out untouched), or the failure.
    HRESULT Get(FieldID id, std::u16string& out) const;
    // Get without a copy where the fields allow it: `out` views the sink's own storage
    // (valid while the sink is), or `buffer`, which holds the value read from a message.
    // Inline: the converters read and write the sink's fields many times per text.
    HRESULT View(FieldID id, std::u16string& buffer, std::u16string_view& out) const {
        if (const SinkField* field = InSink(id)) {
            if (field->cleared)
                return S_FALSE;
            out = sink_->Read(*field);
            return S_OK;
        }
        if (!message_)
            return S_FALSE; // a sink of its own: nothing below it
        return ViewBelow(id, buffer, out);
    }
    // Whether a value View gave into `buffer` stays alive as long as the fields: it is
    // the sink's own (a piece of the parsed text or a kept copy), not the buffer. An
    // empty value never is, so that it is set as Set sets one.
    static bool Lasting(std::u16string_view viewed, const std::u16string& buffer) {
        return !viewed.empty() && viewed.data() != buffer.data();
    }
    // Whether the field is present (a failed read counts as absent).
    bool Has(FieldID id) const;
    HRESULT Set(FieldID id, std::u16string_view value, std::u16string_view name = {},
                LONG position = ISMessage::kAppendPosition) const {
        if (sink_ && (position == ISMessage::kAppendPosition || position == kGroupPosition)) {
            if (!IsMessageFieldId(id))
                return E_INVALIDARG;
            sink_->Append(id, value, name);
            return S_OK;
        }
        return SetBelow(id, value, name, position);
    }
    // Set for a value that stays alive as long as the fields are read (the parsed text):
    // a sink keeps the view rather than a copy.
    HRESULT SetView(FieldID id, std::u16string_view value, std::u16string_view name,
                    LONG position = ISMessage::kAppendPosition) const {
        if (!sink_ || (position != ISMessage::kAppendPosition && position != kGroupPosition))
            return Set(id, value, name, position);
        if (!IsMessageFieldId(id))
            return E_INVALIDARG;
        sink_->AppendView(id, value, name);
        return S_OK;
    }
    HRESULT Clear(FieldID id) const {
        if (sink_) {
            if (!IsMessageFieldId(id))
                return E_INVALIDARG;
            if (SinkField* field = sink_->Latest(id)) {
                field->cleared = true;
                return S_OK;
            }
        }
        return ClearBelow(id);
    }

    // The slot a field stands in and its value: S_OK with both, S_FALSE when absent.
    HRESULT Find(FieldID id, LONG& position, std::u16string& value) const;
    // The field in a slot: S_OK with its id and value, S_FALSE for a cleared slot,
    // E_INVALIDARG beyond the last slot.
    HRESULT At(LONG position, FieldID& id, std::u16string& value) const;
    // The number of slots, cleared ones included (0 when the count cannot be read).
    LONG Count() const;
    HRESULT Type(MessageType& out) const;

    // The message under the fields (null for a sink of its own).
    ISMessage* Get() const { return message_; }
    FieldSink* Sink() const { return sink_; }

private:
    // The sink's field for `id`: null when the sink has none, so that the message is asked.
    const SinkField* InSink(FieldID id) const { return sink_ ? sink_->Latest(id) : nullptr; }
    HRESULT GetBelow(FieldID id, std::u16string& out) const;
    HRESULT ViewBelow(FieldID id, std::u16string& buffer, std::u16string_view& out) const;
    // Set on the message itself: no sink, or a position that overwrites a slot.
    HRESULT SetBelow(FieldID id, std::u16string_view value, std::u16string_view name,
                     LONG position) const;
    HRESULT ClearBelow(FieldID id) const;
    HRESULT FindBelow(FieldID id, LONG& position, std::u16string& out) const;
    HRESULT AtBelow(LONG position, FieldID& id, std::u16string& out) const;

    ISMessage* message_;
    FieldSink* sink_ = nullptr;
};

inline FieldSink* OwnSink(const MessageFields& message) {
    return message.Get() ? nullptr : message.Sink();
}

} // namespace mvr::xc
