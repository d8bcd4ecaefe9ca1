#pragma once
// RUZUV3_Protocol: the IProtocol for the exchange's fixed-width messages. Apart from what
// Initialize reads it keeps no state: every call works in its own buffers, so one object
// serves many threads at once without locks.
#include "components/codec-exchange/message_maker.h"
#include "components/codec-exchange/protocol_settings.h"
#include "interfaces/protocol.h"

namespace mvr::xc {

class RUZUV3_Protocol : public ComObject<RUZUV3_Protocol, IProtocol> {
public:
    // Initialize runs once (or again to re-read everything), before any other call.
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

    // The kind and fixed length of a text's code; reports and fails for a code without a
    // fixed length.
    HRESULT GetMessageInfo(std::u16string_view text, ExchangeMessageKind& kind, int& length) const;

private:
    const Reporter& Reports() const { return settings_.reporter; }
    HRESULT ParseText(std::u16string_view text, MessageSide side, ISMessage** out) const;
    HRESULT FormatText(ISMessage* message, BSTR* out) const;

    ProtocolSettings settings_;
    MessageMaker messages_;
};

} // namespace mvr::xc
