#include "components/trader-gateway/link_sink.h"

namespace mvr::trader {

HRESULT LinkSink::NewCTCIMessage(LONG, BSTR text, ULONG id, ULONGLONG created,
                                 ULONGLONG transmitted) {
    if (!use_admin_)
        gate_->Live({std::u16string(BstrView(text)), id, created, transmitted});
    return S_OK;
}

HRESULT LinkSink::NewDataMessage(LONG, BSTR text, ULONG id, VARIANT_BOOL, ULONGLONG created,
                                 ULONGLONG transmitted) {
    gate_->Live({std::u16string(BstrView(text)), id, created, transmitted});
    return S_OK;
}

} // namespace mvr::trader
