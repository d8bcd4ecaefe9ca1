#pragma once
// CFIX_Protocol: the IProtocol for FIX 4.4 tag=value text. Apart from what Initialize
// reads it keeps no state: every call works in its own buffers, so one object serves
// many threads at once without locks.
#include "components/codec-fix/message_maker.h"
#include "components/codec-fix/protocol_settings.h"
#include "interfaces/protocol.h"
#include "platform/com/errorinfo.h"

namespace mvr::fix {

class CFIX_Protocol : public ComObject<CFIX_Protocol, IProtocol, ISupportErrorInfo> {
public:
    // Initialize runs once, before any other call.
    HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler) override;
    HRESULT Terminate() override;
    HRESULT GetMessageType(BSTR bsMessage, MessageType* msgType) override;
    HRESULT GetHeaderInfo(INT* pdHdrSiz, VARIANT_BOOL* pfIncludeHdr) override;
    HRESULT GetMessageLength(BSTR bsMsgHeader, INT* pdMsgLen) override;
    HRESULT FormatMessageHeader(BSTR bsMessage, BSTR* bsHeader) override;
    HRESULT Parse(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) override;
    HRESULT Format(ISMessage* pIMsgObj, MessageSide msgSide, BSTR* bsMessage) override;
    HRESULT CreateMessage(INT dMessageType, MessageSide msgSide, SAFEARRAY* pFieldIds,
                          SAFEARRAY* pFieldVals, ISMessage** ppIMsgObj) override;
    HRESULT SetFields(ISMessage* pIMsgObj, SAFEARRAY* pFieldIds, SAFEARRAY* pFieldVals) override;
    HRESULT SetField(ISMessage* pIMsgObj, FieldID fldId, BSTR fieldVal) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    const Reporter& Reports() const { return settings_.reporter; }
    // A new, initialised message; reports and returns a failure.
    HRESULT NewMessage(std::u16string_view method, MessageType type, MessageSide side, BSTR name,
                       ComPtr<ISMessage>& out) const;
    HRESULT StoreParsed(std::u16string_view text, MessageSide side, ISMessage** out) const;
    // Format's work once the kind is known, reading the fields through `reader`.
    template <class Reader> HRESULT FormatWith(Reader& reader, MessageType type, BSTR* out) const;

    ProtocolSettings settings_;
    MessageMaker maker_;
};

} // namespace mvr::fix
