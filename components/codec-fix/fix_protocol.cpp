// Initialisation, framing facts and message kinds of the FIX codec.
#include "components/codec-fix/fix_protocol.h"

#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/guarded.h"

namespace mvr::fix {

namespace {
// Messages are created with room for this many fields (the message ignores it).
constexpr LONG kFieldsHint = 32;
} // namespace

// Settings are read into a local and stored only when ReadSettings succeeds, so a failed call
// leaves any earlier maker_ and settings_ as they were.
HRESULT CFIX_Protocol::Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler) {
    return Guarded([&] {
        ProtocolSettings settings;
        const std::u16string_view scheduler = BstrView(bsScheduler);
        // The scheduler name is cut at its first NUL character, so anything after an embedded NUL
        // in the BSTR does not reach ReadSettings.
        const HRESULT hr =
            ReadSettings(pIUnkConfRep, scheduler.substr(0, scheduler.find(u'\0')), settings);
        if (FAILED(hr))
            return hr;
        // The maker is built from settings.message_class before settings is moved into settings_.
        maker_ = MessageMaker(settings.message_class);
        settings_ = std::move(settings);
        return S_OK;
    });
}

HRESULT CFIX_Protocol::Terminate() {
    return S_OK;
}

// A null result pointer gives E_POINTER and a null text gives E_INVALIDARG; text KindOfText
// refuses also gives E_INVALIDARG and leaves *msgType unwritten.
HRESULT CFIX_Protocol::GetMessageType(BSTR bsMessage, MessageType* msgType) {
    if (!msgType)
        return E_POINTER;
    if (!bsMessage)
        return E_INVALIDARG;
    const auto kind = KindOfText(BstrView(bsMessage), settings_.version);
    if (!kind)
        return E_INVALIDARG;
    *msgType = *kind;
    return S_OK;
}

// The header size is the fixed 17 characters a listener reads first; pfIncludeHdr may be null.
HRESULT CFIX_Protocol::GetHeaderInfo(INT* pdHdrSiz, VARIANT_BOOL* pfIncludeHdr) {
    if (!pdHdrSiz)
        return E_INVALIDARG;
    *pdHdrSiz = kHeaderSize;
    if (pfIncludeHdr)
        *pfIncludeHdr = VARIANT_TRUE;
    return S_OK;
}

HRESULT CFIX_Protocol::GetMessageLength(BSTR bsMsgHeader, INT* pdMsgLen) {
    if (!bsMsgHeader || !pdMsgLen)
        return E_INVALIDARG;
    const auto length = MessageLengthAfterHeader(BstrView(bsMsgHeader));
    if (!length)
        return E_INVALIDARG;
    *pdMsgLen = *length;
    return S_OK;
}

HRESULT CFIX_Protocol::FormatMessageHeader(BSTR, BSTR*) {
    return E_NOTIMPL;
}

// Only IProtocol reports rich error information; every other interface gets S_FALSE.
HRESULT CFIX_Protocol::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IProtocol::iid ? S_OK : S_FALSE;
}

// The message comes from maker_ and is initialised with the configured scheduler and creator
// texts; each failure is reported under the caller's method name.
HRESULT CFIX_Protocol::NewMessage(std::u16string_view method, MessageType type, MessageSide side,
                                  BSTR name, ComPtr<ISMessage>& out) const {
    if (const HRESULT hr = maker_.Create(out); FAILED(hr)) {
        Reports().Error(hr, method, u"ISMessage::CoCreateInstance error.");
        return hr;
    }
    if (const HRESULT hr = out->Initialize(Reports().Config(), settings_.scheduler_text.Get(), type,
                                           side, name, kFieldsHint, settings_.creator_text.Get());
        FAILED(hr)) {
        Reports().Error(hr, method, u"ISMessage::Initialize error.");
        // The half-initialised message is terminated before its reference is dropped, and out is
        // left empty for the caller.
        out->Terminate();
        out.Reset();
        return hr;
    }
    return S_OK;
}

} // namespace mvr::fix
