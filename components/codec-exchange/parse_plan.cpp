#include "components/codec-exchange/parse_plan.h"

#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/message_fields.h"

#include <array>
#include <utility>

namespace mvr::xc {

namespace {

bool OnlyCopies(const ConverterChain& chain) {
    return chain.slots[0].parse == conv::Copy && !chain.slots[1].parse && !chain.slots[1].format;
}

} // namespace

ParsePlan::ParsePlan(MessageLayout layout) {
    steps_.reserve(layout.size());
    for (const FieldLayout& record : layout) {
        if (record.id == EndOfFields) {
            if (record.convert.Parses())
                end_ = &record;
            break; // nothing after the end record is read
        }
        if (record.width == kSkipped)
            continue;
        // A record whose only converter copies its characters is cut as a plain field:
        // the same value, without a converter call.
        const bool converts = record.convert.Parses() && !OnlyCopies(record.convert);
        steps_.push_back(ParseStep{record.width, record.id, record.name,
                                   converts ? &record.convert : nullptr, SlotOf(record.id),
                                   !converts && record.width >= 2, IsMessageFieldId(record.id)});
    }
}

namespace {

constexpr std::size_t kPlans = static_cast<std::size_t>(LayoutId::MJ) + 1;

std::array<ParsePlan, kPlans> CompileAll() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParsePlan, kPlans>{ParsePlan(LayoutOf(static_cast<LayoutId>(I)))...};
    }
    (std::make_index_sequence<kPlans>());
}

} // namespace

const ParsePlan& ParsePlanOf(LayoutId id) {
    static const std::array<ParsePlan, kPlans> plans = CompileAll();
    static const ParsePlan none{MessageLayout()};
    const auto at = static_cast<std::size_t>(id);
    return at < kPlans ? plans[at] : none;
}

} // namespace mvr::xc
