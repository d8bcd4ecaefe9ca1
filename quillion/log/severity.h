#pragma once
// Levels of trace lines and the label each line carries.
#include <array>
#include <cstdint>
#include <string_view>

namespace quillion {

enum class Severity : std::uint32_t {
    Unknown = 0,
    Debug = 1,
    Trace = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};

// Indexed by level value; every label is ten characters.
inline constexpr std::array<std::u16string_view, 6> kSeverityLabels = {
    u"<UNKNOWN>:", u"<DEBUG>  :", u"<TRACE>  :", u"<WARNING>:", u"<ERROR>  :", u"<FATAL>  :",
};

static_assert([] {
    for (auto label : kSeverityLabels)
        if (label.size() != 10)
            return false;
    return true;
}());

// The label of a level; levels outside the table carry the label of Unknown.
constexpr std::u16string_view SeverityLabel(Severity level) {
    const auto index = static_cast<std::uint32_t>(level);
    return index < kSeverityLabels.size() ? kSeverityLabels[index] : kSeverityLabels[0];
}

} // namespace quillion
