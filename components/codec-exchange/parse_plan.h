#pragma once
// A layout compiled once for the parse direction: the records that take part, each with
// what the walk does with it worked out beforehand (skipped records dropped, whether the
// value is trimmed, whether its id is one the message takes), so that the walk over a text
// only cuts, converts and appends.
#include "components/codec-exchange/field_layout.h"
#include "components/codec-exchange/layouts.h"
#include "components/codec-exchange/walk_state.h"

#include <cstdint>

#include <span>
#include <vector>

namespace mvr::xc {

struct ParseStep {
    int width;
    FieldID id;
    std::u16string_view name;
    const ConverterChain* convert; // null: the field's characters as they stand
    std::uint16_t slot;            // the id's slot in a field sink
    bool trimmed;                  // a plain field of two characters or more
    bool takes_id;                 // the message takes the id (appended straight to a sink)
    // For a plain step: how many plain steps follow one another from this one (itself
    // included), and their characters, so that the walk cuts them as one stretch.
    std::uint16_t stretch = 0;
    std::uint32_t stretch_width = 0;
};

class ParsePlan {
public:
    // `compiled`: the layout's compiled walk, when it has one.
    explicit ParsePlan(MessageLayout layout, CompiledWalk compiled = nullptr);

    std::span<const ParseStep> Steps() const { return steps_; }
    // The EndOfFields record when any of its converters parses, else null.
    const FieldLayout* End() const { return end_; }
    bool empty() const { return steps_.empty() && !end_; }
    CompiledWalk Compiled() const { return compiled_; }

private:
    std::vector<ParseStep> steps_;
    const FieldLayout* end_ = nullptr;
    CompiledWalk compiled_ = nullptr;
};

// The plan of a layout, compiled at the first call for every layout at once;
// an empty plan for a code without one.
const ParsePlan& ParsePlanOf(LayoutId id);

} // namespace mvr::xc
