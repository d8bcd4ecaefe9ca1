#pragma once
// A small open-addressing hash table with linear probing and backward-shift
// deletion: no tombstones, so a message that clears many fields keeps short probes.
// Entries say themselves whether they are empty and what their hash is.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvr::parcel {

template <class Entry> class OpenTable {
public:
    // Forgets every entry but keeps the memory, for a message initialised again.
    void Clear() {
        for (auto& e : table_)
            e = Entry{};
        size_ = 0;
    }

    // The entry whose hash is `hash` and that `match` accepts, or null.
    template <class Match> const Entry* Find(std::uint32_t hash, Match match) const {
        if (table_.empty())
            return nullptr;
        for (std::size_t i = Home(hash);; i = Next(i)) {
            const Entry& e = table_[i];
            if (e.Empty())
                return nullptr;
            if (e.Hash() == hash && match(e))
                return &e;
        }
    }

    // The entry `match` accepts, or a new empty one for the caller to fill.
    template <class Match> Entry& FindOrAdd(std::uint32_t hash, Match match) {
        if ((size_ + 1) * 2 > table_.size())
            Grow();
        std::size_t i = Home(hash);
        for (; !table_[i].Empty(); i = Next(i))
            if (table_[i].Hash() == hash && match(table_[i]))
                return table_[i];
        ++size_;
        return table_[i];
    }

    template <class Match> void Erase(std::uint32_t hash, Match match) {
        if (const Entry* e = Find(hash, match))
            EraseAt(static_cast<std::size_t>(e - table_.data()));
    }

    std::size_t Size() const { return size_; }

    // Makes room for `entries` entries in all, so that adding up to that many does not
    // grow the table.
    void Reserve(std::size_t entries) {
        std::size_t capacity = table_.empty() ? kMinCapacity : table_.size();
        while (capacity < entries * 2)
            capacity *= 2;
        if (capacity > table_.size())
            Rehash(capacity);
    }

private:
    static constexpr std::size_t kMinCapacity = 32;

    std::size_t Mask() const { return table_.size() - 1; }
    // Fibonacci hashing spreads the small, dense field ids over the table.
    std::size_t Home(std::uint32_t hash) const {
        return static_cast<std::size_t>((std::uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> 32) &
               Mask();
    }
    std::size_t Next(std::size_t i) const { return (i + 1) & Mask(); }

    void Grow() { Rehash(table_.empty() ? kMinCapacity : table_.size() * 2); }

    void Rehash(std::size_t capacity) {
        std::vector<Entry> old(capacity);
        old.swap(table_);
        size_ = 0;
        for (const Entry& e : old) {
            if (e.Empty())
                continue;
            std::size_t i = Home(e.Hash());
            while (!table_[i].Empty())
                i = Next(i);
            table_[i] = e;
            ++size_;
        }
    }

    // Moves later entries of the same probe run back into the hole.
    void EraseAt(std::size_t hole) {
        for (std::size_t j = Next(hole);; j = Next(j)) {
            if (table_[j].Empty())
                break;
            const std::size_t home = Home(table_[j].Hash());
            // The entry may fill the hole unless its home lies cyclically in (hole, j].
            const bool home_after_hole =
                hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!home_after_hole) {
                table_[hole] = table_[j];
                hole = j;
            }
        }
        table_[hole] = Entry{};
        --size_;
    }

    std::vector<Entry> table_;
    std::size_t size_ = 0;
};

} // namespace mvr::parcel
