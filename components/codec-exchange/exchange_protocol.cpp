// Initialisation and the small calls of the exchange codec.
#include "components/codec-exchange/exchange_protocol.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {
// The two-letter code a reader takes first.
constexpr INT kHeaderSize = 2;
// The code GetMessageInfo reports when a text's code maps to no fixed length.
constexpr HRESULT kUnknownCode = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
} // namespace

HRESULT RUZUV3_Protocol::Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler) {
    try {
        // Only the part of the scheduler text before its first NUL is passed on; with no NUL, find
        // gives npos and substr keeps the whole text.
        const std::u16string_view scheduler = BstrView(bsScheduler);
        ProtocolSettings settings;
        const HRESULT hr =
            ReadSettings(pIUnkConfRep, scheduler.substr(0, scheduler.find(u'\0')), settings);
        if (FAILED(hr)) {
            // The config-and-log component is kept all the same, for the reports.
            settings_.reporter = settings.reporter;
            return hr;
        }
        // Reached only after a successful read, so a failed call keeps every earlier setting but
        // the reporter; Prepare comes after because it reads the new message class.
        settings_ = std::move(settings);
        messages_.Prepare(settings_.message_class);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RUZUV3_Protocol::Terminate() {
    return S_OK;
}

// Every text is given the same type; the message argument is not read.
HRESULT RUZUV3_Protocol::GetMessageType(BSTR, MessageType* msgType) {
    if (!msgType)
        return E_POINTER;
    *msgType = APPLICATION_MESSAGE_TYPE;
    return S_OK;
}

HRESULT RUZUV3_Protocol::GetHeaderInfo(INT* pdHdrSiz, VARIANT_BOOL* pfIncludeHdr) {
    if (!pdHdrSiz || !pfIncludeHdr)
        return E_INVALIDARG;
    *pdHdrSiz = kHeaderSize;
    *pfIncludeHdr = VARIANT_TRUE;
    return S_OK;
}

HRESULT RUZUV3_Protocol::GetMessageInfo(std::u16string_view text, ExchangeMessageKind& kind,
                                        int& length) const {
    kind = MessageKindOfText(text);
    length = FixedMessageLength(kind);
    if (length == 0)
        return Reports().Error(kUnknownCode, u"GetMessageInfo", u"Unknown message type.");
    return S_OK;
}

HRESULT RUZUV3_Protocol::GetMessageLength(BSTR bsMsgHeader, INT* pdMsgLen) {
    if (!pdMsgLen)
        return E_INVALIDARG;
    *pdMsgLen = 0;
    ExchangeMessageKind kind{};
    int length = 0;
    // The reader has already taken the two-character header, so it is subtracted: a kind of fixed
    // length 60 gives 58. On failure the output stays 0.
    if (const HRESULT hr = GetMessageInfo(BstrView(bsMsgHeader), kind, length); FAILED(hr))
        return hr;
    *pdMsgLen = length - kHeaderSize;
    return S_OK;
}

HRESULT RUZUV3_Protocol::FormatMessageHeader(BSTR, BSTR*) {
    return E_NOTIMPL;
}

} // namespace mvr::xc
