#include "components/codec-exchange/layouts.h"

namespace mvr::xc {

MessageLayout LayoutOf(LayoutId id) {
    for (const auto family : {StatusLayout, ReportLayout, TradeLayout, NoticeLayout,
                              DepositoryLayout, OrderLayout, QuoteOutLayout, TradeOutLayout}) {
        if (const MessageLayout layout = family(id); !layout.empty())
            return layout;
    }
    return {};
}

} // namespace mvr::xc
