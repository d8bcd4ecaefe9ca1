#pragma once
// The message layouts, one per exchange code (three for TF, by the message it becomes).
// A layout not yet in the table is empty; the codec refuses its code.
#include "components/codec-exchange/field_layout.h"
#include "components/codec-exchange/walk_state.h"
#include "interfaces/exchange_kind.h"

#include <cstdint>
#include <span>

namespace mvr::xc {

enum class LayoutId {
    None,
    // Read by Parse.
    TB,
    TC,
    TD,
    TF_8,
    TF_AE,
    TF_AR,
    TR,
    TL,
    CA,
    CD,
    CC,
    TO,
    TS,
    TU,
    CS,
    TA,
    TJ,
    TP,
    TK,
    TN,
    TM,
    SR,
    // Written by Format (TJ serves both).
    MB,
    MC,
    MD,
    MI,
    MS,
    MA,
    ME,
    MJ,
};

MessageLayout LayoutOf(LayoutId id);
// The compiled walk of a layout read by Parse; null for the others.
CompiledWalk CompiledWalkOf(LayoutId id);

// A family's layouts: which id each serves, the exchange kind whose fixed length it has,
// and for a layout read by Parse, its compiled walk.
struct LayoutEntry {
    LayoutId id;
    MessageLayout layout;
    std::int32_t kind;
    CompiledWalk walk = nullptr;
};

// The entry of `id` in a family's table; null when the family has none.
constexpr const LayoutEntry* FindEntry(std::span<const LayoutEntry> family, LayoutId id) {
    for (const LayoutEntry& entry : family) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

// Whether every layout of a family passes the checks of layout_check.
constexpr bool AllSound(std::span<const LayoutEntry> family) {
    for (const LayoutEntry& entry : family) {
        if (!layout_check::WellFormed(entry.layout, FixedMessageLength(entry.kind)) ||
            !layout_check::Consecutive(entry.layout))
            return false;
    }
    return true;
}

// The layouts by family; each file defines its own.
const LayoutEntry* StatusLayout(LayoutId id);
const LayoutEntry* ReportLayout(LayoutId id);
const LayoutEntry* TradeLayout(LayoutId id);
const LayoutEntry* NoticeLayout(LayoutId id);
const LayoutEntry* DepositoryLayout(LayoutId id);
const LayoutEntry* OrderLayout(LayoutId id);
const LayoutEntry* QuoteOutLayout(LayoutId id);
const LayoutEntry* TradeOutLayout(LayoutId id);

} // namespace mvr::xc
