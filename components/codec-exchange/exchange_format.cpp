// Format: a message object to one exchange text, by the layout its type names.
#include "components/codec-exchange/exchange_protocol.h"
#include "components/codec-exchange/layout_engine.h"

namespace mvr::xc {

namespace {
constexpr std::u16string_view kMethod = u"Format";
} // namespace

// The output is nulled before the message is checked, so the caller's BSTR is null on every
// failure; any exception becomes DISP_E_EXCEPTION.
HRESULT RUZUV3_Protocol::Format(ISMessage* pIMsgObj, MessageSide, BSTR* bsMessage) {
    if (!bsMessage)
        return E_POINTER;
    *bsMessage = nullptr;
    if (!pIMsgObj)
        return E_POINTER;
    try {
        return FormatText(pIMsgObj, bsMessage);
    } catch (...) {
        return Reports().Error(DISP_E_EXCEPTION, kMethod, u"Exception error.");
    }
}

HRESULT RUZUV3_Protocol::FormatText(ISMessage* message, BSTR* out) const {
    const ComPtr<ISMessage> hold(message); // held for the whole call
    const MessageFields fields(message);
    std::u16string value;
    ExchangeMessageKind kind = UNKNOWN_EXCHANGE_KIND;
    HRESULT hr = fields.Get(ZarixMsgType, value);
    if (FAILED(hr))
        return hr;
    // An exchange message type decides the kind by itself, and the length it reports is not used.
    // When it is absent (S_FALSE), MsgType is used instead.
    if (hr == S_OK) {
        int length = 0;
        if (const HRESULT info = GetMessageInfo(value, kind, length); FAILED(info))
            return info;
    } else {
        hr = fields.Get(msgType, value);
        if (FAILED(hr))
            return hr;
        // A message with neither type cannot be formatted.
        if (hr == S_FALSE)
            return Reports().Error(kBadFormat, kMethod, u"ISMessage::GetValueByID(MsgType) error.",
                                   u"RUZUV3_Protocol");
        std::u16string exec_inst;
        const bool has_exec_inst = fields.Get(ExecInst, exec_inst) == S_OK;
        // ExecInst is passed only when present, so an empty ExecInst and a missing one differ.
        kind = KindOfMsgType(value, has_exec_inst ? std::optional<std::u16string_view>(exec_inst)
                                                  : std::nullopt);
    }
    const MessageLayout layout = LayoutOf(FormatLayoutOf(kind));
    // A kind without a format layout, including UNKNOWN_EXCHANGE_KIND, is refused here.
    if (layout.empty())
        return Reports().Error(E_INVALIDARG, kMethod,
                               u"ISMessage::GetValueByID(RequestNumber or MsgType) error.");
    TextWriter writer;
    if (const HRESULT result = FormatMessage(layout, fields, settings_.defaults, Reports(), writer);
        FAILED(result))
        return result;
    *out = Bstr(writer.Text()).Detach();
    return S_OK;
}

} // namespace mvr::xc
