#pragma once
// ISMessageView: read-only access to a message's fields without copies, for the
// components that read every field of a message (codecs). A message object may offer
// it next to ISMessage; a reader asks for it with QueryInterface and falls back to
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
#include "platform/com/types.h"
#include "platform/com/unknown.h"

struct ISMessageView : IUnknown {
    static constexpr IID iid = mvr::Guid("{FA38A3BB-E36C-4CD5-8C3D-6F71C9BE8CE8}");

    // The number of slots, cleared ones included (as ISMessage::get_Count).
    virtual HRESULT Count(LONG* pCount) = 0;
    // The id and value text of slot `pos`. S_FALSE for a cleared slot, E_INVALIDARG
    // for a position that is no slot; the out-arguments are left untouched then.
    virtual HRESULT GetFieldView(LONG pos, FieldID* pId, const OLECHAR** pText, LONG* pLen) = 0;
    // The value text of the live field `fldId`; S_FALSE (out-arguments untouched) when
    // there is none.
    virtual HRESULT GetValueViewByID(FieldID fldId, const OLECHAR** pText, LONG* pLen) = 0;

protected:
    ~ISMessageView() = default;
};
