#pragma once
// The names of the field identifiers, for tools and reports that print or read them:
// made from the same list as the enumeration, so the two cannot disagree.
#include "interfaces/field_id.h"

#include <array>
#include <optional>
#include <string_view>

namespace mvr {

struct FieldIdEntry {
    FieldID id;
    std::string_view name;
};

// Every name in declaration order; a number with several names appears once per name.
inline constexpr auto kFieldIdNames = std::to_array<FieldIdEntry>({
#define MVR_FIELD_ID(name, number) {FieldID::name, #name},
#include "interfaces/field_ids.def"
#undef MVR_FIELD_ID
});

namespace detail {
constexpr bool IsPlaceholderName(std::string_view name) {
    return name.starts_with("Unknown_Field_");
}
} // namespace detail

// The name to print for an id: its first declared name, preferring a real field name
// over an "Unknown_Field_" placeholder; empty for a number without a name.
constexpr std::string_view FieldIdName(FieldID id) {
    std::string_view fallback;
    for (const auto& entry : kFieldIdNames) {
        if (entry.id != id)
            continue;
        if (!detail::IsPlaceholderName(entry.name))
            return entry.name;
        if (fallback.empty())
            fallback = entry.name;
    }
    return fallback;
}

// The id of a name (exact, case-sensitive), any of a number's names.
constexpr std::optional<FieldID> FieldIdFromName(std::string_view name) {
    for (const auto& entry : kFieldIdNames)
        if (entry.name == name)
            return entry.id;
    return std::nullopt;
}

} // namespace mvr
