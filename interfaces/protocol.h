#pragma once
// IProtocol: a codec between a wire text (exchange or FIX) and message objects.
// Codecs keep no state between calls apart from what Initialize reads.
#include "interfaces/config_and_report.h"
#include "interfaces/field_id_fwd.h"
#include "interfaces/message.h"
#include "interfaces/message_enums.h"
#include "platform/com/variant.h"

struct IProtocol : IUnknown {
    static constexpr IID iid = mvr::Guid("{68A3979E-2FBE-4448-BE63-BA563A47433C}");

    virtual HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler) = 0;
    virtual HRESULT Terminate() = 0;
    virtual HRESULT GetMessageType(BSTR bsMessage, MessageType* msgType) = 0;
    // The size of the header a reader takes first, and whether that header is part
    // of the text that Parse takes and Format gives.
    virtual HRESULT GetHeaderInfo(INT* pdHdrSiz, VARIANT_BOOL* pfIncludeHdr) = 0;
    virtual HRESULT GetMessageLength(BSTR bsMsgHeader, INT* pdMsgLen) = 0;
    virtual HRESULT FormatMessageHeader(BSTR bsMessage, BSTR* bsHeader) = 0;
    virtual HRESULT Parse(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) = 0;
    virtual HRESULT Format(ISMessage* pIMsgObj, MessageSide msgSide, BSTR* bsMessage) = 0;
    // pFieldIds holds FieldIDs (VT_I4), pFieldVals the texts (VT_BSTR), index by index.
    virtual HRESULT CreateMessage(INT dMessageType, MessageSide msgSide, SAFEARRAY* pFieldIds,
                                  SAFEARRAY* pFieldVals, ISMessage** ppIMsgObj) = 0;
    virtual HRESULT SetFields(ISMessage* pIMsgObj, SAFEARRAY* pFieldIds, SAFEARRAY* pFieldVals) = 0;
    virtual HRESULT SetField(ISMessage* pIMsgObj, FieldID fldId, BSTR fieldVal) = 0;

protected:
    ~IProtocol() = default;
};
