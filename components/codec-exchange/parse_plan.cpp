/*
 * Compiles each layout's records into ParseSteps once, and serves them from a table indexed by
 * LayoutId. The constructor drops skipped records and stops at EndOfFields. A backward pass then
 * links each run of neighbouring plain steps, so the walk can cut the run in one go.
 */
#include "components/codec-exchange/parse_plan.h"

#include "components/codec-exchange/message_fields.h"

#include <array>
#include <utility>

namespace mvr::xc {

ParsePlan::ParsePlan(MessageLayout layout, CompiledWalk compiled) : compiled_(compiled) {
    steps_.reserve(layout.size());
    for (const FieldLayout& record : layout) {
        // The end record is kept only when its chain parses, so a null End() means nothing runs
        // after the steps.
        if (record.id == EndOfFields) {
            if (record.convert.Parses())
                end_ = &record;
            break; // nothing after the end record is read
        }
        if (record.width == kSkipped)
            continue;
        // A record cut as a piece keeps a null convert. Only plain steps two characters or wider
        // are trimmed.
        const bool converts = !CutAsPiece(record);
        steps_.push_back(ParseStep{record.width, record.id, record.name,
                                   converts ? &record.convert : nullptr, SlotOf(record.id),
                                   !converts && record.width >= 2, IsMessageFieldId(record.id)});
    }
    // Each plain step counts itself and the plain steps after it, up to the next converting step
    // or the end; converting steps keep 0. Plain widths 3, 2, 4 followed by a converter give
    // stretch 3, 2, 1 and stretch_width 9, 6, 4.
    for (std::size_t at = steps_.size(); at-- > 0;) {
        ParseStep& step = steps_[at];
        if (step.convert)
            continue;
        const bool last = at + 1 == steps_.size() || steps_[at + 1].convert;
        step.stretch = static_cast<std::uint16_t>(last ? 1 : steps_[at + 1].stretch + 1);
        step.stretch_width =
            static_cast<std::uint32_t>(step.width) + (last ? 0 : steps_[at + 1].stretch_width);
    }
}

namespace {

constexpr std::size_t kPlans = static_cast<std::size_t>(LayoutId::MJ) + 1;

std::array<ParsePlan, kPlans> CompileAll() {
    // Builds one plan per LayoutId from 0 to MJ, each from that id's layout and compiled walk.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParsePlan, kPlans>{ParsePlan(
            LayoutOf(static_cast<LayoutId>(I)), CompiledWalkOf(static_cast<LayoutId>(I)))...};
    }
    (std::make_index_sequence<kPlans>());
}

} // namespace

const ParsePlan& ParsePlanOf(LayoutId id) {
    // A function-local static, so every plan is built on the first call and its initialisation is
    // thread-safe under C++ rules.
    static const std::array<ParsePlan, kPlans> plans = CompileAll();
    static const ParsePlan none{MessageLayout()};
    const auto at = static_cast<std::size_t>(id);
    // An id beyond MJ gets the shared empty plan.
    return at < kPlans ? plans[at] : none;
}

} // namespace mvr::xc
