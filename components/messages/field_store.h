#pragma once
// The fields of one message: an ordered list of slots whose names and values live in
// one text arena, with hash indexes from field id and from name to a slot position.
//
// Slots never move and are removed only all together (Reset). The indexes are kept
// apart from the slots on purpose: an overwritten slot keeps the keys of the field
// it held, and a clear removes keys whatever slot they lead to.
//
// Fields are searched by id all the time and by name hardly ever, so an id's key is set
// as its field is appended, and appended names get their keys only when something first
// needs them (a search by name, an overwrite, a clear); they are then keyed in the order
// they came, as if at once. A message is used by one thread at a time, so a search by name
// may do this catching up although it changes nothing seen; a search by id never writes.
#include "components/messages/open_table.h"
#include "components/messages/text_copy.h"
#include "interfaces/field_id_fwd.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace mvr::parcel {

// A piece of the arena.
struct TextRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct Slot {
    FieldID id{};
    TextRef name;
    TextRef value;
    bool cleared = false;
};

class FieldStore {
public:
    static constexpr std::int32_t kNone = -1;

    // Empties the message and keeps the memory for the next one.
    void Reset();
    // Makes room for `fields` fields in all holding `chars` characters of text, so
    // that appending them allocates nothing (the names' keys take their room when they
    // are first needed).
    void Reserve(std::size_t fields, std::size_t chars);

    std::int32_t Count() const { return static_cast<std::int32_t>(slots_.size()); }
    // The slot at `pos`, or null when pos is not a slot position.
    const Slot* At(std::int32_t pos) const {
        return pos >= 0 && pos < Count() ? &slots_[static_cast<std::size_t>(pos)] : nullptr;
    }
    std::u16string_view Text(TextRef ref) const { return {arena_.get() + ref.offset, ref.length}; }
    // All slots, and where the texts' offsets count from, for reading many at once.
    std::span<const Slot> Slots() const { return slots_; }
    const char16_t* TextBase() const { return arena_.get(); }

    // Where the id's or the name's key leads, or kNone. Inline: every read by id starts
    // here.
    std::int32_t PositionOfId(FieldID id) const {
        if (ided_ != Count()) [[unlikely]]
            CatchUpIds();
        const auto key = static_cast<std::int32_t>(id);
        const IdEntry* e = ids_.Find(static_cast<std::uint32_t>(key),
                                     [key](const IdEntry& entry) { return entry.key == key; });
        return e ? e->pos : kNone;
    }
    std::int32_t PositionOfName(std::u16string_view name) const;

    // Adds a slot at the end; its keys now lead to it. The name and the value are kept up
    // to their first NUL, cut as they are copied. Inline: a message is mostly built by it.
    void Append(FieldID id, std::u16string_view name, std::u16string_view value);
    // Appends `count` fields at once, `field(i)` giving the i-th as {id, name, value}; a
    // value is kept up to its first NUL. Reserve must have made room for all of them.
    template <class Source> void AppendRun(std::size_t count, Source field);
    // Overwrites slot `pos` and revives it. False (nothing changed) when pos is no slot,
    // or when the id or the name already has a key leading to another slot.
    bool Overwrite(std::int32_t pos, FieldID id, std::u16string_view name,
                   std::u16string_view value);

    // Clearing marks the slot and drops the keys of its id and of its name.
    void ClearById(FieldID id);
    void ClearByName(std::u16string_view name);
    // False when pos is no slot.
    bool ClearAt(std::int32_t pos);

private:
    struct IdEntry {
        std::int32_t key = -1;
        std::int32_t pos = 0;
        bool Empty() const { return key < 0; }
        std::uint32_t Hash() const { return static_cast<std::uint32_t>(key); }
    };
    struct NameEntry {
        std::uint32_t hash = 0;
        TextRef key;
        std::int32_t pos = kNone;
        bool Empty() const { return pos < 0; }
        std::uint32_t Hash() const { return hash; }
    };

    // Room for a typical order before the first growth.
    static constexpr std::size_t kInitialSlots = 32;
    static constexpr std::size_t kInitialArena = 1024;

    static std::uint32_t HashName(std::u16string_view name);
    TextRef Store(std::u16string_view text);
    // Store for text that Reserve made room for: whole, or up to its first NUL.
    TextRef StoreReserved(std::u16string_view text);
    TextRef StoreUpToNul(std::u16string_view text);
    void ReserveText(std::size_t total);
    // Keys the ids or the names (or both) of the slots appended since the last catching up.
    void CatchUp() const;
    void CatchUpIds() const;
    void CatchUpNames() const;
    void SetNameKey(std::int32_t pos) const;
    void SetKeys(std::int32_t pos);
    void SetIdKey(FieldID id, std::int32_t pos) const {
        const auto key = static_cast<std::int32_t>(id);
        IdEntry& e = ids_.FindOrAdd(static_cast<std::uint32_t>(key),
                                    [key](const IdEntry& entry) { return entry.key == key; });
        e = IdEntry{key, pos};
    }
    void DropKeys(const Slot& slot);
    void EraseId(FieldID id) const;
    void EraseName(std::u16string_view name);

    std::vector<Slot> slots_;
    // The text arena: only the first used_ of room_ characters are written.
    std::unique_ptr<char16_t[]> arena_;
    std::uint32_t used_ = 0;
    std::uint32_t room_ = 0;
    mutable OpenTable<IdEntry> ids_;
    mutable OpenTable<NameEntry> names_;
    mutable std::int32_t ided_ = 0;  // slots before this one have their id keys
    mutable std::int32_t named_ = 0; // slots before this one have their name keys
};

inline TextRef FieldStore::StoreReserved(std::u16string_view text) {
    const TextRef ref{used_, static_cast<std::uint32_t>(text.size())};
    text_copy::CopyAll(arena_.get() + used_, text);
    used_ += ref.length;
    return ref;
}

inline TextRef FieldStore::StoreUpToNul(std::u16string_view text) {
    const TextRef ref{
        used_, static_cast<std::uint32_t>(text_copy::CopyUpToNul(arena_.get() + used_, text))};
    used_ += ref.length;
    return ref;
}

inline void FieldStore::Append(FieldID id, std::u16string_view name, std::u16string_view value) {
    // One room check for both texts, taken whole; the cut copies take no more.
    const std::size_t chars = name.size() + value.size();
    if (chars > room_ - used_) [[unlikely]]
        ReserveText(std::max(std::size_t{used_} + chars, kInitialArena));
    const TextRef name_ref = name.empty() ? TextRef{used_, 0} : StoreUpToNul(name);
    const TextRef value_ref = StoreUpToNul(value);
    if (slots_.size() == slots_.capacity()) [[unlikely]]
        slots_.reserve(std::max(kInitialSlots, 2 * slots_.capacity()));
    // Built in place, member by member: a whole-struct copy stalls on store forwarding.
    slots_.emplace_back(id, name_ref, value_ref); // the name's key waits: see CatchUp
    if (ided_ + 1 == Count()) [[likely]] {
        SetIdKey(id, ided_);
        ++ided_;
    } else {
        CatchUpIds();
    }
}

template <class Source> void FieldStore::AppendRun(std::size_t count, Source field) {
    if (ided_ != Count()) [[unlikely]]
        CatchUpIds();
    ids_.Reserve(ids_.Size() + count);
    const std::size_t first = slots_.size();
    slots_.resize(first + count);
    // Each id is keyed as its slot is filled, in the order a catching up would key them.
    for (std::size_t i = 0; i < count; ++i) {
        const auto [id, name, value] = field(i);
        Slot& slot = slots_[first + i];
        slot.id = id;
        if (!name.empty())
            slot.name = StoreReserved(name);
        slot.value = StoreUpToNul(value);
        SetIdKey(id, static_cast<std::int32_t>(first + i));
    }
    ided_ = Count();
}

} // namespace mvr::parcel
