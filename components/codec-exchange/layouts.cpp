/*
 * Finds a layout id's entry by asking each family in turn, and gives its layout or compiled walk,
 * or an empty layout or null when no family has the id.
 */
#include "components/codec-exchange/layouts.h"

namespace mvr::xc {

namespace {

// The first family that answers wins, and the families are asked again on every call.
const LayoutEntry* EntryOf(LayoutId id) {
    for (const auto family : {StatusLayout, ReportLayout, TradeLayout, NoticeLayout,
                              DepositoryLayout, OrderLayout, QuoteOutLayout, TradeOutLayout}) {
        if (const LayoutEntry* entry = family(id))
            return entry;
    }
    return nullptr;
}

} // namespace

MessageLayout LayoutOf(LayoutId id) {
    const LayoutEntry* entry = EntryOf(id);
    return entry ? entry->layout : MessageLayout();
}

CompiledWalk CompiledWalkOf(LayoutId id) {
    const LayoutEntry* entry = EntryOf(id);
    return entry ? entry->walk : nullptr;
}

} // namespace mvr::xc
