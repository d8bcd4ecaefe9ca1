#include "components/messages/field_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace mvr::parcel {

namespace {
// Grows by at least doubling, so that many small reservations stay linear overall.
template <class T> void ReserveTotal(std::vector<T>& v, std::size_t total) {
    if (total > v.capacity())
        v.reserve(std::max(total, 2 * v.capacity()));
}
} // namespace

void FieldStore::Reset() {
    slots_.clear();
    used_ = 0;
    ids_.Clear();
    names_.Clear();
    ided_ = 0;
    named_ = 0;
}

void FieldStore::Reserve(std::size_t fields, std::size_t chars) {
    ReserveTotal(slots_, slots_.size() + fields);
    ids_.Reserve(ids_.Size() + fields); // so that no append rehashes the ids' keys
    if (chars > room_ - used_)
        ReserveText(std::size_t{used_} + chars);
}

std::int32_t FieldStore::PositionOfName(std::u16string_view name) const {
    CatchUpNames();
    const NameEntry* e = names_.Find(
        HashName(name), [&](const NameEntry& entry) { return Text(entry.key) == name; });
    return e ? e->pos : kNone;
}

bool FieldStore::Overwrite(std::int32_t pos, FieldID id, std::u16string_view name,
                           std::u16string_view value) {
    if (!At(pos))
        return false;
    CatchUp();
    const std::int32_t id_pos = PositionOfId(id);
    if (id_pos != kNone && id_pos != pos)
        return false;
    if (!name.empty()) {
        const std::int32_t name_pos = PositionOfName(name);
        if (name_pos != kNone && name_pos != pos)
            return false;
    }
    Slot slot{id, Store(name), Store(value), false};
    slots_[static_cast<std::size_t>(pos)] = slot;
    SetKeys(pos);
    return true;
}

void FieldStore::ClearById(FieldID id) {
    const std::int32_t pos = PositionOfId(id);
    if (pos == kNone)
        return;
    CatchUpNames();
    Slot& slot = slots_[static_cast<std::size_t>(pos)];
    EraseName(Text(slot.name));
    EraseId(id);
    slot.cleared = true;
}

void FieldStore::ClearByName(std::u16string_view name) {
    const std::int32_t pos = PositionOfName(name);
    if (pos == kNone)
        return;
    CatchUpIds();
    Slot& slot = slots_[static_cast<std::size_t>(pos)];
    EraseId(slot.id);
    EraseName(name);
    slot.cleared = true;
}

bool FieldStore::ClearAt(std::int32_t pos) {
    if (!At(pos))
        return false;
    if (pos == Count() - 1) {
        // The newest slot: a key of it not set yet is set and dropped again when the keys
        // catch up, which is where this clear stands in the order.
        Slot& newest = slots_[static_cast<std::size_t>(pos)];
        if (pos < ided_)
            EraseId(newest.id);
        if (pos < named_)
            EraseName(Text(newest.name));
        newest.cleared = true;
        return true;
    }
    CatchUp();
    Slot& slot = slots_[static_cast<std::size_t>(pos)];
    EraseId(slot.id);
    EraseName(Text(slot.name));
    slot.cleared = true;
    return true;
}

std::uint32_t FieldStore::HashName(std::u16string_view name) {
    std::uint32_t h = 2166136261u; // FNV-1a over the code units
    for (char16_t c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

TextRef FieldStore::Store(std::u16string_view text) {
    if (text.size() > room_ - used_)
        ReserveText(std::max(std::size_t{used_} + text.size(), kInitialArena));
    return StoreReserved(text);
}

void FieldStore::ReserveText(std::size_t total) {
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
    // Grows by at least doubling, so that many small reservations stay linear overall.
    const std::size_t room = std::min<std::size_t>(std::max(total, std::size_t{2} * room_),
                                                   std::numeric_limits<std::uint32_t>::max());
    auto grown = std::make_unique_for_overwrite<char16_t[]>(room);
    if (used_ > 0)
        std::memcpy(grown.get(), arena_.get(), used_ * sizeof(char16_t));
    arena_ = std::move(grown);
    room_ = static_cast<std::uint32_t>(room);
}

void FieldStore::CatchUp() const {
    CatchUpIds();
    CatchUpNames();
}

void FieldStore::CatchUpIds() const {
    if (ided_ == Count())
        return;
    ids_.Reserve(ids_.Size() + static_cast<std::size_t>(Count() - ided_));
    for (; ided_ < Count(); ++ided_) {
        const Slot& slot = slots_[static_cast<std::size_t>(ided_)];
        // A slot still waiting for its key can be cleared only while it is the newest (see
        // ClearAt): its key is set and dropped again.
        if (slot.cleared)
            EraseId(slot.id);
        else
            SetIdKey(slot.id, ided_);
    }
}

void FieldStore::CatchUpNames() const {
    if (named_ == Count())
        return;
    names_.Reserve(names_.Size() + static_cast<std::size_t>(Count() - named_));
    for (; named_ < Count(); ++named_)
        SetNameKey(named_);
}

void FieldStore::SetNameKey(std::int32_t pos) const {
    const Slot& slot = slots_[static_cast<std::size_t>(pos)];
    if (slot.name.length == 0)
        return;
    const std::u16string_view name = Text(slot.name);
    const std::uint32_t hash = HashName(name);
    const auto same = [&](const NameEntry& entry) { return Text(entry.key) == name; };
    // A slot still waiting for its key can be cleared only while it is the newest (see
    // ClearAt): its key is set and dropped again.
    if (slot.cleared && pos >= named_) {
        names_.Erase(hash, same);
        return;
    }
    NameEntry& e = names_.FindOrAdd(hash, same);
    if (e.Empty())
        e = NameEntry{hash, slot.name, pos};
    else
        e.pos = pos;
}

void FieldStore::SetKeys(std::int32_t pos) {
    SetNameKey(pos);
    SetIdKey(slots_[static_cast<std::size_t>(pos)].id, pos);
}

void FieldStore::EraseId(FieldID id) const {
    const auto key = static_cast<std::int32_t>(id);
    ids_.Erase(static_cast<std::uint32_t>(key),
               [key](const IdEntry& entry) { return entry.key == key; });
}

void FieldStore::EraseName(std::u16string_view name) {
    if (name.empty())
        return;
    names_.Erase(HashName(name), [&](const NameEntry& entry) { return Text(entry.key) == name; });
}

} // namespace mvr::parcel
