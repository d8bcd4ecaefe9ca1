#pragma once
// The fields Parse collects before it hands them to the message object in one go: an
// ordered list of (field, name, value) whose values are views, into the parsed text or
// into the sink's own storage. Once a sink has grown to a message's size nothing is
// allocated per field; a sink is reset and reused between texts.
//
// Reading back follows the message object's rule: a field id leads to the last field
// appended with it, and clearing that field leaves the id with none until another field
// with it is appended.
#include "interfaces/field_id.h"
#include "interfaces/message_enums.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::xc {

struct SinkField {
    FieldID id{};
    std::u16string_view name; // empty: appended without a name
    std::u16string_view value;
    bool cleared = false;
};

class FieldSink {
public:
    FieldSink() = default;
    FieldSink(const FieldSink&) = delete;
    FieldSink& operator=(const FieldSink&) = delete;

    // Empties the sink for a message of `type` whose own fields take the first `base`
    // positions; the storage is kept.
    void Reset(MessageType type, LONG base = 0);

    MessageType Type() const { return type_; }
    // The positions the message held before the sink's fields.
    LONG Base() const { return base_; }
    LONG Count() const { return base_ + static_cast<LONG>(size_); }

    // Appends a field with a copy of `value`.
    void Append(FieldID id, std::u16string_view value, std::u16string_view name = {}) {
        AppendView(id, Keep(value), name);
    }
    // Appends a field whose value the caller keeps alive as long as the sink's fields
    // are read (a piece of the parsed text, a constant).
    void AppendView(FieldID id, std::u16string_view value, std::u16string_view name = {}) {
        if (size_ >= room_) {
            Grow(id, value, name);
            return;
        }
        // Member by member: copying a whole field built on the stack stalls on store
        // forwarding.
        SinkField& field = fields_[size_];
        field.id = id;
        field.name = name;
        field.value = value;
        field.cleared = false;
        Index(id, static_cast<std::uint32_t>(size_++));
    }

    // The field `id` leads to (possibly cleared), or null when the sink has none.
    SinkField* Latest(FieldID id) {
        return const_cast<SinkField*>(static_cast<const FieldSink&>(*this).Latest(id));
    }
    const SinkField* Latest(FieldID id) const {
        if (index_.empty())
            return nullptr;
        for (std::size_t i = Slot(id);; i = (i + 1) & mask_) {
            const IndexEntry& entry = index_[i];
            if (entry.stamp != stamp_)
                return nullptr;
            if (entry.id == static_cast<std::int32_t>(id))
                return &fields_[entry.at];
        }
    }
    // The field at a position of the message, or null when it is not one of the sink's.
    const SinkField* At(LONG position) const;
    // The position of a field of the sink.
    LONG PositionOf(const SinkField& field) const {
        return base_ + static_cast<LONG>(&field - fields_.data());
    }

    std::span<const SinkField> Fields() const { return {fields_.data(), size_}; }

    // The text a converter writes a record's value into, kept with the sink so that
    // its room is reused from text to text.
    std::u16string& Scratch();

private:
    // Where the last field with an id stands: open addressing over a power-of-two table;
    // entries of earlier texts are told apart by their stamp.
    struct IndexEntry {
        std::int32_t id = 0;
        std::uint32_t at = 0;
        std::uint32_t stamp = 0;
    };

    // A copy of `value` in the chunks; empty values are kept as none.
    std::u16string_view Keep(std::u16string_view value) {
        if (value.empty())
            return {};
        if (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ >= value.size()) {
            char16_t* at = chunks_[chunk_].chars.get() + used_;
            std::copy(value.begin(), value.end(), at);
            used_ += value.size();
            return {at, value.size()};
        }
        return KeepInNewChunk(value);
    }
    // Keep when the chunk being filled has no room left.
    std::u16string_view KeepInNewChunk(std::u16string_view value);
    // AppendView when the fields or the index need more room.
    void Grow(FieldID id, std::u16string_view value, std::u16string_view name);
    void Rebuild(std::size_t size);

    void Index(FieldID id, std::uint32_t at) {
        for (std::size_t i = Slot(id);; i = (i + 1) & mask_) {
            IndexEntry& entry = index_[i];
            if (entry.stamp != stamp_ || entry.id == static_cast<std::int32_t>(id)) {
                entry = IndexEntry{static_cast<std::int32_t>(id), at, stamp_};
                return;
            }
        }
    }
    std::size_t Slot(FieldID id) const {
        // Fibonacci hashing: neighbouring ids spread over the table.
        const auto h = static_cast<std::uint32_t>(id) * 2654435761u;
        return (h >> 16) & mask_;
    }

    MessageType type_{};
    LONG base_ = 0;
    // Fields live in the first size_ slots; the slots stay allocated between texts.
    std::vector<SinkField> fields_;
    std::size_t size_ = 0;
    // How many fields fit before the slots or the index must grow (the index is kept at
    // most half full).
    std::size_t room_ = 0;
    std::vector<IndexEntry> index_;
    std::size_t mask_ = 0; // the index's size less one, kept apart from the vector's
    std::uint32_t stamp_ = 1;
    std::u16string scratch_;

    // Copied values live in chunks that never move, so earlier views stay valid.
    struct Chunk {
        std::unique_ptr<char16_t[]> chars;
        std::size_t size = 0;
    };
    std::vector<Chunk> chunks_;
    std::size_t chunk_ = 0; // the chunk being filled
    std::size_t used_ = 0;  // characters taken in it
};

} // namespace mvr::xc
