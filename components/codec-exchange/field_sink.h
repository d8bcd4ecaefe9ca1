#pragma once
// The fields Parse collects before it hands them to the message object in one go: an
// ordered list of (field, name, value) whose values are views, into the parsed text or
// into the sink's own storage. Once a sink has grown to a message's size nothing is
// allocated per field; a sink is reset and reused between texts.
//
// Reading back follows the message object's rule: a field id leads to the last field
// appended with it, and clearing that field leaves the id with none until another field
// with it is appended. Where that field stands is kept in the id's fixed slot.
#include "components/codec-exchange/field_slots.h"
#include "interfaces/field_id.h"
#include "interfaces/message_enums.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mvr::xc {

// The message object keeps a value up to its first NUL; a value read from a sink is cut
// the same way.
constexpr std::u16string_view UpToNul(std::u16string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == u'\0')
            return {text.data(), at};
    }
    return text;
}

// A field's name as a sink keeps it: its size packed beside the field's id, so that a field
// takes 32 bytes and its id, flag and name size are written in one store. Names are the
// codec's own constants, far shorter than the size can tell.
struct [[gnu::packed]] alignas(2) SinkName {
    std::uint16_t size = 0;
    const char16_t* data = nullptr;

    constexpr operator std::u16string_view() const { return {data, size}; }
    constexpr bool empty() const { return size == 0; }
};

struct SinkField {
    FieldID id{};
    bool cleared = false;
    SinkName name; // empty: appended without a name
    std::u16string_view value;
};
// The sink writes the id, the cleared flag and the name's size as one word.
static_assert(sizeof(FieldID) == 4 && offsetof(SinkField, cleared) == 4 &&
              offsetof(SinkField, name) == 6 && offsetof(SinkField, value) == 16 &&
              sizeof(SinkField) == 32 && std::is_trivially_copyable_v<SinkField>);

class FieldSink {
    // Where the last field with an id stands, by the id's slot. An entry left from an
    // earlier text is told apart by what it points at: a place past the fields, or a field
    // of another id (had this text appended the id, the entry would have been set then).
    using IndexEntry = std::uint32_t;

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

    // Appends a field with a copy of `value`. Out of line: the walk's own appends keep
    // views, and what inlines this stays small.
    void Append(FieldID id, std::u16string_view value, std::u16string_view name = {});
    // Appends a field whose value the caller keeps alive as long as the sink's fields
    // are read (a piece of the parsed text, a constant).
    void AppendView(FieldID id, std::u16string_view value, std::u16string_view name = {}) {
        AppendInSlot(id, SlotOf(id), value, name);
    }
    // AppendView for an id whose slot the caller has looked up already (a compiled layout).
    void AppendInSlot(FieldID id, std::uint16_t slot, std::u16string_view value,
                      std::u16string_view name) {
        if (size_ == room_) [[unlikely]] {
            Grow(id, value, name);
            return;
        }
        if (!Place(fields_.data(), index_.data(), size_, id, slot, value, name))
            unnamed_ = true;
        ++size_;
    }
    // Appends a run of fields with nothing else touching the sink meanwhile, as the walk
    // over a layout's plain records does. The count stays in a register: read back from
    // the sink after every field, it would wait each time on the store just made. The
    // fields a stretch appends are found (Latest) once it ends.
    class Stretch {
    public:
        Stretch(const Stretch&) = delete;
        Stretch& operator=(const Stretch&) = delete;
        ~Stretch() {
            sink_.size_ = size_;
            sink_.unnamed_ = sink_.unnamed_ || unnamed_;
        }

        void Append(FieldID id, std::uint16_t slot, std::u16string_view value,
                    std::u16string_view name) {
            if (!Place(fields_, index_, size_, id, slot, value, name))
                unnamed_ = true;
            ++size_;
        }

    private:
        friend class FieldSink;
        explicit Stretch(FieldSink& sink)
            : sink_(sink), fields_(sink.fields_.data()), index_(sink.index_.data()),
              size_(sink.size_) {}

        FieldSink& sink_;
        SinkField* fields_;
        IndexEntry* index_;
        std::size_t size_;
        bool unnamed_ = false;
    };
    // A stretch with room for `most` fields.
    Stretch Appending(std::size_t most) {
        if (room_ - size_ < most) [[unlikely]]
            Reserve(most);
        return Stretch(*this);
    }

    // A copy of `value` that lives as long as the sink's fields (until the next Reset);
    // empty values are kept as none.
    std::u16string_view Keep(std::u16string_view value) {
        if (value.empty())
            return {};
        char16_t* const at = Room(value.size());
        std::copy(value.begin(), value.end(), at);
        return Kept(at, at + value.size());
    }
    // Room for a value of at most `most` characters where kept copies live, for a converter
    // to write its value straight into; Kept then keeps what it wrote. Nothing else may be
    // kept in between.
    char16_t* Room(std::size_t most) {
        if (static_cast<std::size_t>(limit_ - free_) < most) [[unlikely]]
            NextChunk(most);
        return free_;
    }
    // Keeps [begin, end), written into the last Room (characters before `begin` are left
    // unused), and gives it as a value that lives as long as the sink's fields.
    std::u16string_view Kept(const char16_t* begin, const char16_t* end) {
        free_ = const_cast<char16_t*>(end); // within the room: the sink's own characters
        return {begin, static_cast<std::size_t>(end - begin)};
    }

    // The field `id` leads to (possibly cleared), or null when the sink has none.
    SinkField* Latest(FieldID id) {
        return const_cast<SinkField*>(static_cast<const FieldSink&>(*this).Latest(id));
    }
    const SinkField* Latest(FieldID id) const {
        const std::uint16_t slot = SlotOf(id);
        if (slot == 0)
            return unnamed_ ? LatestUnnamed(id) : nullptr;
        const IndexEntry at = index_[slot];
        return at < size_ && fields_[at].id == id ? &fields_[at] : nullptr;
    }
    // The field at a position of the message, or null when it is not one of the sink's.
    const SinkField* At(LONG position) const;
    // The position of a field of the sink.
    LONG PositionOf(const SinkField& field) const {
        return base_ + static_cast<LONG>(&field - fields_.data());
    }

    std::span<const SinkField> Fields() const { return {fields_.data(), size_}; }

    // A field's value as the message object would keep it: up to its first NUL.
    static std::u16string_view Read(const SinkField& field) { return UpToNul(field.value); }
    // The value `id` leads to, as Read gives it; none when absent or cleared. Inlined, so
    // that a constant id's slot is known when built.
    [[gnu::always_inline]] std::optional<std::u16string_view> Held(FieldID id) const {
        const SinkField* field = Latest(id);
        if (!field || field->cleared)
            return std::nullopt;
        return Read(*field);
    }

    // Held without the cut: the value as the sink keeps it, for a value only passed on to
    // another field, which every reader (the message object included) cuts at the same NUL.
    [[gnu::always_inline]] std::optional<std::u16string_view> HeldUncut(FieldID id) const {
        const SinkField* field = Latest(id);
        if (!field || field->cleared)
            return std::nullopt;
        return field->value;
    }

    // The text a converter writes a record's value into, kept with the sink so that
    // its room is reused from text to text.
    std::u16string& Scratch() {
        if (scratch_.capacity() < kScratchChars) [[unlikely]]
            scratch_.reserve(kScratchChars);
        return scratch_;
    }

private:
    // A record's text is at most a few hundred characters; a depository text may be
    // longer and grows the scratch once.
    static constexpr std::size_t kScratchChars = 1024;

    // Writes field `at` and points its id's slot at it; false for an id without a slot.
    // Member by member: copying a whole field built on the stack stalls on store
    // forwarding.
    static bool Place(SinkField* fields, IndexEntry* index, std::size_t at, FieldID id,
                      std::uint16_t slot, std::u16string_view value, std::u16string_view name) {
        SinkField& field = fields[at];
        // The id, the cleared flag (false) and the name's size in one store.
        constexpr std::size_t kMostName = 0xFFFF;
        const std::uint64_t head =
            static_cast<std::uint32_t>(id) | std::uint64_t{std::min(name.size(), kMostName)}
                                                 << (8 * offsetof(SinkField, name));
        std::memcpy(static_cast<void*>(&field), &head, sizeof head);
        field.name.data = name.data();
        field.value = value;
        if (slot == 0)
            return false;
        index[slot] = static_cast<IndexEntry>(at);
        return true;
    }

    // Room when the chunk being filled has less than `most` characters left: the next
    // chunk that has them, or a new one.
    void NextChunk(std::size_t most);
    // AppendView when the fields need more room.
    void Grow(FieldID id, std::u16string_view value, std::u16string_view name);
    // Room for `more` fields past those appended.
    void Reserve(std::size_t more);

    // Latest for an id without a slot: a search from the last field back. Only ids
    // nothing in the codec names take it.
    const SinkField* LatestUnnamed(FieldID id) const;

    MessageType type_{};
    LONG base_ = 0;
    // Fields live in the first size_ places; the places stay allocated between texts.
    std::vector<SinkField> fields_;
    std::size_t size_ = 0;
    std::size_t room_ = 0; // fields_.size(), kept apart so that an append reads no division
    std::vector<IndexEntry> index_ = std::vector<IndexEntry>(kFieldSlots);
    bool unnamed_ = false; // a field with an id without a slot was appended since Reset
    std::u16string scratch_;

    // Copied values live in chunks that never move, so earlier views stay valid.
    struct Chunk {
        std::unique_ptr<char16_t[]> chars;
        std::size_t size = 0;
    };
    std::vector<Chunk> chunks_;
    std::size_t chunk_ = 0;     // the chunk being filled, when free_ is set
    char16_t* free_ = nullptr;  // its first character not taken
    char16_t* limit_ = nullptr; // its end
};

} // namespace mvr::xc
