/*
 * The message is built on a FieldStore. SetField and the bulk appends fill the store, the Get and
 * view calls read slots found by id, name or position, and the clears mark slots and drop their
 * keys. Reads that go through a key use Live, so a key that is missing or leads to a cleared slot
 * gives S_FALSE, while a position that is no slot gives E_INVALIDARG. Initialize, SetField, the
 * enumeration, snapshots and bulk appends run inside Guarded, which turns an exception into an
 * HRESULT. Initialize empties the store on each use, and Terminate later lowers the reference
 * count that Initialize set.
 */
#include "components/messages/message.h"

#include "components/messages/field_snapshot.h"
#include "components/messages/text_out.h"
#include "interfaces/field_id.h"
#include "platform/com/enumvariant.h"
#include "platform/com/guarded.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <tuple>
#include <vector>

namespace mvr::parcel {

namespace {

// Holders that only pass a message on never count their references: Initialize sets
// a count high enough for all of them, and Terminate lowers it so that the consumer's
// one Release frees the message.
constexpr ULONG kInitializedRefCount = 1000;
constexpr ULONG kTerminatedRefCount = 1;

// Either position appends a new slot.
constexpr LONG kAppend = -1;
constexpr LONG kAppendToo = 512;

// The field-count hint of Initialize is trusted up to this many fields, with room for
// this many characters each: a wild hint must not take much memory.
constexpr LONG kMaxFieldsHint = 1024;
constexpr std::size_t kHintCharsPerField = 16;

bool IsMessageFieldId(FieldID id) {
    return id >= IvalidFieldValue && id <= ZarixNotUsedTagId;
}

// Writes `value` when the caller asked for it.
template <class T, class U> void Put(T* out, U value) {
    if (out)
        *out = static_cast<T>(value);
}

// Runs `body` through the platform's guard; the message object's clients expect
// E_UNEXPECTED for an exception other than running out of memory.
template <class Body> HRESULT Guarded(Body body) noexcept {
    return mvr::Guarded(body, E_UNEXPECTED);
}

} // namespace

HRESULT CMessage::Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, MessageType msgType,
                             MessageSide msgSide, BSTR bsMsgName, LONG dNumOfFields,
                             BSTR bsCreator) {
    return Guarded([&] {
        fields_.Reset();
        // The store is Reset first, so a reused message loses its old fields. The hint is clamped
        // to 0..kMaxFieldsHint. For example, 50 reserves 50 slots and 800 characters, 100000
        // reserves 1024 slots and 16384 characters, and a negative hint reserves nothing.
        const auto hint =
            static_cast<std::size_t>(std::clamp(dNumOfFields, LONG{0}, kMaxFieldsHint));
        fields_.Reserve(hint, hint * kHintCharsPerField);
        config_ = ComPtr<IConfigAndReport>(pIConfRep);
        creator_ = TextArg(bsCreator);
        type_ = msgType;
        side_ = msgSide;
        name_ = TextArg(bsMsgName);
        scheduler_ = TextArg(bsScheduler);
        SetRefCount(kInitializedRefCount);
        return S_OK;
    });
}

HRESULT CMessage::Terminate() {
    // There is no guard and no check of state here: only the reference count changes, and the
    // fields stay as they are.
    SetRefCount(kTerminatedRefCount);
    return S_OK;
}

HRESULT CMessage::SetField(BSTR bsName, FieldID fltID, FieldType fltType, LONG position,
                           LONG /*length*/, VARIANT* pvValue) {
    // Only field ids in the message's range and the string type are accepted. The length argument
    // is not used.
    if (!IsMessageFieldId(fltID) || fltType != STRING_FIELD_TYPE)
        return E_INVALIDARG;
    if (!pvValue)
        return E_POINTER;
    // Any position other than the two append values goes to Overwrite. A negative or too large
    // position therefore gets DISP_E_BADINDEX, and so does an id or name that already has a key
    // leading to another slot.
    const bool append = position == kAppend || position == kAppendToo;
    return Guarded([&] {
        if (append && pvValue->vt == VT_BSTR) {
            // The common case: the store cuts both texts at their first NUL as it copies.
            fields_.Append(fltID, BstrView(bsName), BstrView(pvValue->bstrVal));
            return S_OK;
        }
        // The scratch variant is passed to ValueArg so that converted text can live in it. It
        // stays alive until the store below has copied the text.
        Variant scratch;
        const std::u16string_view value = ValueArg(*pvValue, scratch);
        const std::u16string_view name = TextArg(bsName);
        if (append) {
            fields_.Append(fltID, name, value);
            return S_OK;
        }
        return fields_.Overwrite(position, fltID, name, value) ? S_OK : DISP_E_BADINDEX;
    });
}

HRESULT CMessage::ClearFieldByID(FieldID fldId) {
    if (!IsMessageFieldId(fldId))
        return E_INVALIDARG;
    // Only this clear checks the id. An id with no key, for example one already cleared, still
    // gives S_OK, as does a name with no key in ClearFieldByName.
    fields_.ClearById(fldId);
    return S_OK;
}

HRESULT CMessage::ClearFieldByName(BSTR bsName) {
    fields_.ClearByName(TextArg(bsName));
    return S_OK;
}

HRESULT CMessage::ClearFieldByPosition(LONG position) {
    // Unlike the other clears, a position that is no slot is an error here. Clearing an already
    // cleared slot again succeeds.
    return fields_.ClearAt(position) ? S_OK : E_INVALIDARG;
}

HRESULT CMessage::GetFieldByName(BSTR bsName, FieldID* pId, FieldType* pType, LONG* pPos,
                                 LONG* pLen, VARIANT* pbsValue) {
    // The search by name first keys any names appended since the last search by name.
    const std::int32_t pos = fields_.PositionOfName(TextArg(bsName));
    const Slot* slot = Live(pos);
    if (!slot)
        return S_FALSE;
    return Describe(*slot, pos, pId, nullptr, pType, pPos, pLen, pbsValue);
}

HRESULT CMessage::GetFieldByID(FieldID fldId, BSTR* pbsName, FieldType* pType, LONG* pPos,
                               LONG* pLen, VARIANT* pbsValue) {
    const std::int32_t pos = fields_.PositionOfId(fldId);
    const Slot* slot = Live(pos);
    if (!slot)
        return S_FALSE;
    return Describe(*slot, pos, nullptr, pbsName, pType, pPos, pLen, pbsValue);
}

HRESULT CMessage::GetFieldByPosition(LONG pos, FieldID* pId, BSTR* pbsName, FieldType* pType,
                                     LONG* pLen, VARIANT* pbsValue) {
    const Slot* slot = fields_.At(pos);
    // A position outside the list is an error, while a cleared slot only gives S_FALSE. pPos is
    // not written, because the caller supplied it.
    if (!slot)
        return E_INVALIDARG;
    if (slot->cleared)
        return S_FALSE;
    return Describe(*slot, pos, pId, pbsName, pType, nullptr, pLen, pbsValue);
}

HRESULT CMessage::GetValueByName(BSTR bsName, FieldID* pId, VARIANT* pbsValue) {
    return GetFieldByName(bsName, pId, nullptr, nullptr, nullptr, pbsValue);
}

HRESULT CMessage::GetValueByID(FieldID fldId, VARIANT* pbsValue) {
    // GetFieldByID with only the value asked for, the most common read of all.
    const Slot* slot = Live(fields_.PositionOfId(fldId));
    if (!slot)
        return S_FALSE;
    return PutValue(fields_.Text(slot->value), pbsValue);
}

HRESULT CMessage::GetValueByPosition(LONG pos, FieldID* pId, VARIANT* pbsValue) {
    return GetFieldByPosition(pos, pId, nullptr, nullptr, nullptr, pbsValue);
}

HRESULT CMessage::get_Creator(BSTR* pVal) {
    return PutBstr(creator_, pVal);
}

HRESULT CMessage::get_Side(MessageSide* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = side_;
    return S_OK;
}

HRESULT CMessage::get_Type(MessageType* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = type_;
    return S_OK;
}

HRESULT CMessage::get_Name(BSTR* pVal) {
    return PutBstr(name_, pVal);
}

HRESULT CMessage::get_Count(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = fields_.Count();
    return S_OK;
}

HRESULT CMessage::get_Item(LONG n, VARIANT* pVal) {
    const Slot* slot = fields_.At(n);
    // The index is checked before the out pointer, so a bad index wins over a null pVal. pVal is
    // cleared only once the snapshot exists, so a failure leaves pVal untouched.
    if (!slot || slot->cleared)
        return DISP_E_BADINDEX;
    if (!pVal)
        return E_INVALIDARG;
    IUnknown* snapshot = nullptr;
    if (const HRESULT hr = Snapshot(n, &snapshot); hr < 0)
        return hr;
    VariantClear(pVal);
    pVal->vt = VT_UNKNOWN;
    pVal->punkVal = snapshot;
    return S_OK;
}

HRESULT CMessage::get__NewEnum(IUnknown** pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = nullptr;
    // pVal is nulled before the guard, so it stays null whenever an exception is turned into an
    // error.
    return Guarded([&] {
        std::vector<Variant> items;
        items.reserve(static_cast<std::size_t>(fields_.Count()));
        for (std::int32_t pos = 0; pos < fields_.Count(); ++pos) {
            Variant& item = items.emplace_back();
            // A cleared slot keeps its place as a default-constructed item. Up to a failed copy,
            // the enumeration therefore has one item per position.
            if (fields_.At(pos)->cleared)
                continue;
            IUnknown* snapshot = nullptr;
            if (Snapshot(pos, &snapshot) < 0) {
                items.pop_back(); // the enumeration ends before a slot it cannot copy
                break;
            }
            item.vt = VT_UNKNOWN;
            item.punkVal = snapshot;
        }
        ComPtr<IEnumVARIANT> enumerator = MakeEnumVariant(std::move(items));
        *pVal = enumerator.Detach();
        return S_OK;
    });
}

HRESULT CMessage::InterfaceSupportsErrorInfo(REFIID riid) {
    // Only ISMessage reports error info. ISMessageView gets S_FALSE.
    return riid == ISMessage::iid ? S_OK : S_FALSE;
}

HRESULT CMessage::Count(LONG* pCount) {
    return get_Count(pCount);
}

HRESULT CMessage::GetFieldView(LONG pos, FieldID* pId, const OLECHAR** pText, LONG* pLen) {
    const Slot* slot = fields_.At(pos);
    if (!slot)
        return E_INVALIDARG;
    if (slot->cleared)
        return S_FALSE;
    Put(pId, slot->id);
    // The text points into the store's arena and is not copied. It stays valid only until more
    // text is stored, because growing the arena moves all text (see ReserveText), or until the
    // message is Reset.
    Put(pText, fields_.Text(slot->value).data());
    Put(pLen, slot->value.length);
    return S_OK;
}

HRESULT CMessage::GetValueViewByID(FieldID fldId, const OLECHAR** pText, LONG* pLen) {
    const Slot* slot = Live(fields_.PositionOfId(fldId));
    if (!slot)
        return S_FALSE;
    // The returned pointer has the same lifetime as in GetFieldView. Nothing is written when the
    // id has no live slot.
    Put(pText, fields_.Text(slot->value).data());
    Put(pLen, slot->value.length);
    return S_OK;
}

HRESULT CMessage::GetFieldViews(LONG first, LONG capacity, MessageFieldView* views, LONG* pCount) {
    if (!pCount || (!views && capacity > 0))
        return E_POINTER;
    if (first < 0 || first > fields_.Count() || capacity < 0)
        return E_INVALIDARG;
    // first may equal Count, which gives zero views. For example, Count 5, first 3 and capacity 10
    // give n = 2. views must have room for n entries.
    const LONG n = std::min(capacity, fields_.Count() - first);
    const char16_t* base = fields_.TextBase();
    for (const Slot& slot :
         fields_.Slots().subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(n))) {
        MessageFieldView& view = *views++;
        view.id = slot.id;
        // A cleared slot keeps its place in the output as length -1 with a null text, so view i
        // always describes position first + i.
        view.length = slot.cleared ? -1 : static_cast<LONG>(slot.value.length);
        view.text = slot.cleared ? nullptr : base + slot.value.offset;
    }
    *pCount = n;
    return S_OK;
}

namespace {

std::u16string_view TextOf(const OLECHAR* text, LONG length) {
    // A length of zero or less gives an empty view, so a null text with length 0 is never read.
    return length > 0 ? std::u16string_view(text, static_cast<std::size_t>(length))
                      : std::u16string_view();
}

// The name a field of a bulk call carries (empty: none), once Refusal let it pass.
std::u16string_view NameOf(const MessageFieldView&) {
    return {};
}
std::u16string_view NameOf(const NamedFieldView& field) {
    return TextOf(field.name, field.name_length);
}

bool NameIsValid(const MessageFieldView&) {
    return true;
}
bool NameIsValid(const NamedFieldView& field) {
    // A named view needs a non-negative name length, and it needs a name pointer unless that
    // length is 0.
    return field.name_length >= 0 && (field.name || field.name_length == 0);
}

// Why SetField would refuse the field, or S_OK.
template <class View> HRESULT Refusal(const View& field) {
    if (!IsMessageFieldId(field.id) || field.length < 0)
        return E_INVALIDARG;
    if (!field.text && field.length > 0)
        return E_POINTER;
    return NameIsValid(field) ? S_OK : E_INVALIDARG;
}

} // namespace

template <class View> HRESULT CMessage::AppendViews(const View* fields, LONG count, LONG* pDone) {
    // pDone is zeroed first, so every early return reports that nothing was appended.
    Put(pDone, 0);
    if (count < 0)
        return E_INVALIDARG;
    if (!fields && count > 0)
        return E_POINTER;
    const std::span<const View> list(fields, static_cast<std::size_t>(count));
    // The fields before the first refused one are appended, all at once.
    HRESULT refusal = S_OK;
    std::size_t valid = 0;
    std::size_t chars = 0;
    // Every field is checked, and its characters counted, before anything is appended. This lets
    // Reserve make room for all accepted fields, so AppendRun can copy without growing. For
    // example, with five fields where the third has a negative length, two fields are appended,
    // *pDone becomes 2, and the call returns E_INVALIDARG.
    for (const View& field : list) {
        refusal = Refusal(field);
        if (refusal != S_OK)
            break;
        chars += static_cast<std::size_t>(field.length) + NameOf(field).size();
        ++valid;
    }
    LONG done = 0;
    const HRESULT hr = Guarded([&] {
        fields_.Reserve(valid, chars);
        fields_.AppendRun(valid, [&](std::size_t i) {
            const View& field = list[i];
            return std::tuple(field.id, NameOf(field), TextOf(field.text, field.length));
        });
        // done is set only after AppendRun returns, so an exception in Reserve or AppendRun
        // reports 0 as appended.
        done = static_cast<LONG>(valid);
        return refusal;
    });
    Put(pDone, done);
    return hr;
}

HRESULT CMessage::AppendFieldViews(const MessageFieldView* fields, LONG count, LONG* pDone) {
    return AppendViews(fields, count, pDone);
}

HRESULT CMessage::AppendNamedFieldViews(const NamedFieldView* fields, LONG count, LONG* pDone) {
    return AppendViews(fields, count, pDone);
}

const Slot* CMessage::Live(std::int32_t pos) const {
    // kNone is -1, which At rejects, so a missing key and a cleared slot both give null.
    const Slot* slot = fields_.At(pos);
    return slot && !slot->cleared ? slot : nullptr;
}

HRESULT CMessage::Describe(const Slot& slot, std::int32_t pos, FieldID* pId, BSTR* pbsName,
                           FieldType* pType, LONG* pPos, LONG* pLen, VARIANT* pbsValue) const {
    Put(pId, slot.id);
    if (pbsName) {
        // The name is copied first because its copy can fail. When it fails, type, position,
        // length and value are left unwritten, although pId is already written.
        if (const HRESULT hr = PutBstr(fields_.Text(slot.name), pbsName); hr < 0)
            return hr;
    }
    // The type is always the string type, because SetField refuses every other type.
    Put(pType, STRING_FIELD_TYPE);
    Put(pPos, pos);
    Put(pLen, slot.value.length);
    return PutValue(fields_.Text(slot.value), pbsValue);
}

HRESULT CMessage::Snapshot(std::int32_t pos, IUnknown** out) const {
    return Guarded([&] {
        // Callers pass only positions that At accepts, so this dereference always has a slot.
        // Detach hands the single reference to out, and the caller that takes it must release it.
        const Slot& slot = *fields_.At(pos);
        ComPtr<CMField> field =
            CMField::Create(slot.id, fields_.Text(slot.name), fields_.Text(slot.value), pos);
        *out = static_cast<ISField*>(field.Detach());
        return S_OK;
    });
}

} // namespace mvr::parcel
