#pragma once
// CMField: a read-only copy of one field of a message, made by Item and _NewEnum.
// Later changes of the message do not reach it. Its reference count is an ordinary
// one: it is freed at its last Release.
#include "interfaces/field.h"
#include "platform/com/errorinfo.h"
#include "platform/com/unknown.h"

#include <string>
#include <string_view>

namespace mvr::parcel {

class CMField : public ComObject<CMField, ISField, ISupportErrorInfo> {
public:
    CMField(FieldID id, std::u16string_view name, std::u16string_view value, LONG position);

    HRESULT get_ID(FieldID* pVal) override;
    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_Type(FieldType* pVal) override;
    HRESULT get_Value(VARIANT* pVal) override;
    HRESULT get_position(LONG* pVal) override;
    HRESULT get_length(LONG* pVal) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    FieldID id_;
    std::u16string name_;
    std::u16string value_;
    LONG position_;
    // Snapshots do not know the length their field was set with.
    static constexpr LONG kUnknownLength = -1;
};

} // namespace mvr::parcel
