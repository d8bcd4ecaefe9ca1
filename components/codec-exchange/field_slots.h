#pragma once
// Every named field id has a fixed slot: a dense number worked out at compile time from
// the list of ids, so that a field's latest value is found with one table read instead of
// a hashed search. An id the list does not name has slot 0 (none).
#include "interfaces/field_id_names.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace mvr::xc {

// One past the highest id the message object takes.
inline constexpr std::size_t kFieldIdRange = static_cast<std::size_t>(ZarixNotUsedTagId) + 1;

namespace slots_detail {

struct Numbering {
    std::array<std::uint16_t, kFieldIdRange> slot{};
    std::size_t count = 1; // slot 0 stands for "none"
};

constexpr Numbering Number() {
    Numbering numbering;
    for (const auto& entry : kFieldIdNames) {
        const auto id = static_cast<std::size_t>(entry.id);
        if (id < kFieldIdRange && numbering.slot[id] == 0)
            numbering.slot[id] = static_cast<std::uint16_t>(numbering.count++);
    }
    return numbering;
}

inline constexpr Numbering kNumbering = Number();

} // namespace slots_detail

// How many slots there are, slot 0 included.
inline constexpr std::size_t kFieldSlots = slots_detail::kNumbering.count;

// The slot of `id`; 0 for an id outside the range or without a name.
constexpr std::uint16_t SlotOf(FieldID id) {
    const auto at = static_cast<std::size_t>(static_cast<std::uint32_t>(id));
    return at < kFieldIdRange ? slots_detail::kNumbering.slot[at] : 0;
}

} // namespace mvr::xc
