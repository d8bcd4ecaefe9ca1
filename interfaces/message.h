#pragma once
// ISMessage: one message as an ordered list of text fields, addressed by field id,
// by name or by position.
//
// Lifetime: Initialize sets the reference count to 1000 and Terminate sets it to 1,
// so holders that only pass a message on neither add nor release references; the
// component that consumes a message last calls Terminate and then Release.
#include "interfaces/config_and_report.h"
#include "interfaces/field.h"
#include "interfaces/field_id_fwd.h"
#include "interfaces/message_enums.h"
#include "platform/com/variant.h"

struct ISMessage : IUnknown {
    static constexpr IID iid = mvr::Guid("{2FE458B5-8FAC-480C-AD52-3AB603F4B797}");

    // Position passed to SetField to append a field (512 appends too).
    static constexpr LONG kAppendPosition = -1;

    virtual HRESULT Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, MessageType msgType,
                               MessageSide msgSide, BSTR bsMsgName, LONG dNumOfFields,
                               BSTR bsCreator) = 0;
    virtual HRESULT Terminate() = 0;
    virtual HRESULT SetField(BSTR bsName, FieldID fltID, FieldType fltType, LONG position,
                             LONG length, VARIANT* pvValue) = 0;
    virtual HRESULT ClearFieldByID(FieldID fldId) = 0;
    virtual HRESULT ClearFieldByName(BSTR bsName) = 0;
    virtual HRESULT ClearFieldByPosition(LONG position) = 0;
    // The Get operations answer S_FALSE for an absent or cleared field and then
    // leave their out-arguments untouched.
    virtual HRESULT GetFieldByName(BSTR bsName, FieldID* pId, FieldType* pType, LONG* pPos,
                                   LONG* pLen, VARIANT* pbsValue) = 0;
    virtual HRESULT GetFieldByID(FieldID fldId, BSTR* pbsName, FieldType* pType, LONG* pPos,
                                 LONG* pLen, VARIANT* pbsValue) = 0;
    virtual HRESULT GetFieldByPosition(LONG pos, FieldID* pId, BSTR* pbsName, FieldType* pType,
                                       LONG* pLen, VARIANT* pbsValue) = 0;
    virtual HRESULT GetValueByName(BSTR bsName, FieldID* pId, VARIANT* pbsValue) = 0;
    virtual HRESULT GetValueByID(FieldID fldId, VARIANT* pbsValue) = 0;
    virtual HRESULT GetValueByPosition(LONG pos, FieldID* pId, VARIANT* pbsValue) = 0;
    virtual HRESULT get_Creator(BSTR* pVal) = 0;
    virtual HRESULT get_Side(MessageSide* pVal) = 0;
    virtual HRESULT get_Type(MessageType* pVal) = 0;
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT get_Count(LONG* pVal) = 0;
    // A VT_UNKNOWN holding an ISField snapshot of slot n.
    virtual HRESULT get_Item(LONG n, VARIANT* pVal) = 0;
    // An IEnumVARIANT (through IUnknown) over every slot: ISField snapshots, and
    // VT_EMPTY for cleared slots.
    virtual HRESULT get__NewEnum(IUnknown** pVal) = 0;

protected:
    ~ISMessage() = default;
};
