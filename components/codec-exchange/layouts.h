#pragma once
// The message layouts, one per exchange code (three for TF, by the message it becomes).
// A layout not yet in the table is empty; the codec refuses its code.
#include "components/codec-exchange/field_layout.h"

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
