#pragma once
// CFIX_Protocol: the IProtocol for FIX 4.4 tag=value text. Apart from what Initialize
// reads it keeps no state: every call works in its own buffers, so one object serves
// many threads at once without locks.
#include "components/codec-fix/message_maker.h"
#include "components/codec-fix/protocol_settings.h"
#include "interfaces/protocol.h"
#include "interfaces/protocol_any_kind.h"
#include "platform/com/errorinfo.h"

namespace mvr::fix {

class CFIX_Protocol
    : public ComObject<CFIX_Protocol, IProtocol, IProtocolAnyKind, ISupportErrorInfo> {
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

    // For the listener that keeps the client's session: a well-formed message whose MsgType
    // has one or two characters and names no kind is taken as UNKNOWN_MESSAGE_TYPE, so that
    // the trader can answer it.
    HRESULT ParseAnyKind(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    const Reporter& Reports() const { return settings_.reporter; }
    // A new, initialised message; reports and returns a failure.
    HRESULT NewMessage(std::u16string_view method, MessageType type, MessageSide side, BSTR name,
                       ComPtr<ISMessage>& out) const;
    HRESULT ParseText(BSTR bsMessage, MessageSide msgSide, bool any_kind,
                      ISMessage** ppIMsgObj) const;
    HRESULT StoreParsed(std::u16string_view text, MessageSide side, ISMessage** out) const;
    // Format's work once the kind is known, reading the fields through `reader`.
    template <class Reader> HRESULT FormatWith(Reader& reader, MessageType type, BSTR* out) const;

    ProtocolSettings settings_;
    MessageMaker maker_;
};

} // namespace mvr::fix
