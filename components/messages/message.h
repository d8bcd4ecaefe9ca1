#pragma once
// CMessage: one message as an ordered list of text fields addressed by field id, name
// or position. It takes no lock: a message is used by one thread at a time and handed
// between threads together with the right to use it.
//
// Next to ISMessage it offers ISMessageView, the copy-free reads and the bulk append
// of the codecs.
#include "components/messages/field_store.h"
#include "interfaces/message.h"
#include "interfaces/message_view.h"
#include "platform/com/errorinfo.h"
#include "platform/com/unknown.h"

#include <string>

namespace mvr::parcel {

class CMessage : public ComObject<CMessage, ISMessage, ISupportErrorInfo, ISMessageView> {
public:
    HRESULT Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, MessageType msgType,
                       MessageSide msgSide, BSTR bsMsgName, LONG dNumOfFields,
                       BSTR bsCreator) override;
    HRESULT Terminate() override;
    HRESULT SetField(BSTR bsName, FieldID fltID, FieldType fltType, LONG position, LONG length,
                     VARIANT* pvValue) override;
    HRESULT ClearFieldByID(FieldID fldId) override;
    HRESULT ClearFieldByName(BSTR bsName) override;
    HRESULT ClearFieldByPosition(LONG position) override;
    HRESULT GetFieldByName(BSTR bsName, FieldID* pId, FieldType* pType, LONG* pPos, LONG* pLen,
                           VARIANT* pbsValue) override;
    HRESULT GetFieldByID(FieldID fldId, BSTR* pbsName, FieldType* pType, LONG* pPos, LONG* pLen,
                         VARIANT* pbsValue) override;
    HRESULT GetFieldByPosition(LONG pos, FieldID* pId, BSTR* pbsName, FieldType* pType, LONG* pLen,
                               VARIANT* pbsValue) override;
    HRESULT GetValueByName(BSTR bsName, FieldID* pId, VARIANT* pbsValue) override;
    HRESULT GetValueByID(FieldID fldId, VARIANT* pbsValue) override;
    HRESULT GetValueByPosition(LONG pos, FieldID* pId, VARIANT* pbsValue) override;
    HRESULT get_Creator(BSTR* pVal) override;
    HRESULT get_Side(MessageSide* pVal) override;
    HRESULT get_Type(MessageType* pVal) override;
    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_Count(LONG* pVal) override;
    HRESULT get_Item(LONG n, VARIANT* pVal) override;
    HRESULT get__NewEnum(IUnknown** pVal) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    HRESULT Count(LONG* pCount) override;
    HRESULT GetFieldView(LONG pos, FieldID* pId, const OLECHAR** pText, LONG* pLen) override;
    HRESULT GetValueViewByID(FieldID fldId, const OLECHAR** pText, LONG* pLen) override;
    HRESULT GetFieldViews(LONG first, LONG capacity, MessageFieldView* views,
                          LONG* pCount) override;
    HRESULT AppendFieldViews(const MessageFieldView* fields, LONG count, LONG* pDone) override;
    HRESULT AppendNamedFieldViews(const NamedFieldView* fields, LONG count, LONG* pDone) override;

private:
    // Appends the fields of a bulk call in order.
    template <class View> HRESULT AppendViews(const View* fields, LONG count, LONG* pDone);
    // The live slot a key leads to, or null (no key, or the slot was cleared since).
    const Slot* Live(std::int32_t pos) const;
    HRESULT Describe(const Slot& slot, std::int32_t pos, FieldID* pId, BSTR* pbsName,
                     FieldType* pType, LONG* pPos, LONG* pLen, VARIANT* pbsValue) const;
    HRESULT Snapshot(std::int32_t pos, IUnknown** out) const;

    ComPtr<IConfigAndReport> config_; // held for the message's life, never called
    FieldStore fields_;
    std::u16string creator_;
    std::u16string name_;
    std::u16string scheduler_;
    MessageType type_ = UNKNOWN_MESSAGE_TYPE;
    MessageSide side_ = CLIENT_SIDE;
};

} // namespace mvr::parcel
