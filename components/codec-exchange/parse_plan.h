#pragma once
// A layout compiled once for the parse direction: the records that take part, each with
// what the walk does with it worked out beforehand (skipped records dropped, whether the
// value is trimmed, whether its id is one the message takes), so that the walk over a text
// only cuts, converts and appends.
#include "components/codec-exchange/field_layout.h"
#include "components/codec-exchange/layouts.h"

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
};

class ParsePlan {
public:
    explicit ParsePlan(MessageLayout layout);

    std::span<const ParseStep> Steps() const { return steps_; }
    // The EndOfFields record when any of its converters parses, else null.
    const FieldLayout* End() const { return end_; }
    bool empty() const { return steps_.empty() && !end_; }

private:
    std::vector<ParseStep> steps_;
    const FieldLayout* end_ = nullptr;
};

// The plan of a layout, compiled at the first call for every layout at once;
// an empty plan for a code without one.
const ParsePlan& ParsePlanOf(LayoutId id);

} // namespace mvr::xc
