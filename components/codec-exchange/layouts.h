#pragma once
// The message layouts, one per exchange code (three for TF, by the message it becomes).
// A layout not yet in the table is empty; the codec refuses its code.
#include "components/codec-exchange/field_layout.h"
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

// A family's layouts: which id each serves and the exchange kind whose fixed length it has.
struct LayoutEntry {
    LayoutId id;
    MessageLayout layout;
    std::int32_t kind;
};

// The layout of `id` in a family's table; empty when the family has none.
constexpr MessageLayout FindLayout(std::span<const LayoutEntry> family, LayoutId id) {
    for (const LayoutEntry& entry : family) {
        if (entry.id == id)
            return entry.layout;
    }
    return {};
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
MessageLayout StatusLayout(LayoutId id);
MessageLayout ReportLayout(LayoutId id);
MessageLayout TradeLayout(LayoutId id);
MessageLayout NoticeLayout(LayoutId id);
MessageLayout DepositoryLayout(LayoutId id);
MessageLayout OrderLayout(LayoutId id);
MessageLayout QuoteOutLayout(LayoutId id);
MessageLayout TradeOutLayout(LayoutId id);

} // namespace mvr::xc
