#pragma once
// ISMessageView: access to a message's fields without a string per field, for the
// components that read or fill every field of a message (codecs): reads in place, and
// appending many fields from texts the caller holds. A message object may offer it
// next to ISMessage; a caller asks for it with QueryInterface and falls back to
// ISMessage when it is not there.
//
// Lifetime: a text pointer handed out points into the message's own storage. It stays
// valid while the caller keeps the message alive and nothing changes the message
// (no SetField, Clear*, Initialize or Terminate, from any thread); after that it must
// not be read. Texts are not NUL-terminated: use the length. They never hold a NUL
// character (the message keeps a value only up to its first NUL), so they equal what
// ISMessage's Get operations give up to their first NUL.
//
// The view follows the message's reference rule: QueryInterface adds a reference that
// the caller gives back with Release once it is done reading.
#include "interfaces/field_id_fwd.h"
#include "platform/base/types.h"
#include "platform/com/unknown.h"

// One field as a view: the text is not NUL-terminated. A cleared slot has length -1
// and a null text.
struct MessageFieldView {
    FieldID id;
    LONG length;
    const OLECHAR* text;
};

// One field with its name, for appending many at once; neither text is NUL-terminated.
// An empty name (length 0) appends the field without one.
struct NamedFieldView {
    FieldID id;
    LONG length;
    const OLECHAR* text;
    LONG name_length;
    const OLECHAR* name;
};

struct ISMessageView : IUnknown {
    static constexpr IID iid = mvr::Guid("{8F5F3688-8146-4949-819E-74004D52C16B}");

    // The number of slots, cleared ones included (as ISMessage::get_Count).
    virtual HRESULT Count(LONG* pCount) = 0;
    // The id and value text of slot `pos`. S_FALSE for a cleared slot, E_INVALIDARG
    // for a position that is no slot; the out-arguments are left untouched then.
    virtual HRESULT GetFieldView(LONG pos, FieldID* pId, const OLECHAR** pText, LONG* pLen) = 0;
    // The value text of the live field `fldId`; S_FALSE (out-arguments untouched) when
    // there is none.
    virtual HRESULT GetValueViewByID(FieldID fldId, const OLECHAR** pText, LONG* pLen) = 0;
    // The slots from `first` on, at most `capacity` of them, into `views`; *pCount says
    // how many were written (0 when `first` equals the count). E_INVALIDARG for a
    // `first` outside 0..count or a negative capacity, E_POINTER for null outputs.
    virtual HRESULT GetFieldViews(LONG first, LONG capacity, MessageFieldView* views,
                                  LONG* pCount) = 0;
    // Appends `count` fields in order, each as ISMessage::SetField appending a string
    // value without a name would; the texts are copied. Stops at the first field
    // SetField would refuse and answers what SetField would; *pDone (optional) says
    // how many fields were appended. Cleared-slot entries (length -1) are refused.
    virtual HRESULT AppendFieldViews(const MessageFieldView* fields, LONG count, LONG* pDone) = 0;
    // AppendFieldViews for fields that carry names: each as ISMessage::SetField appending
    // a string value with that name would. A negative length of either text, or a name
    // length without a name text, is refused with E_INVALIDARG.
    virtual HRESULT AppendNamedFieldViews(const NamedFieldView* fields, LONG count,
                                          LONG* pDone) = 0;

protected:
    ~ISMessageView() = default;
};
