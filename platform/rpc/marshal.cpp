/*
 * Converts COM values (BSTRs, VARIANTs, one-dimensional SAFEARRAYs, GUIDs and error records) to
 * and from their Cap'n Proto wire structures, and estimates how many bytes each takes on the wire.
 * One table, kTypes, pairs each VARTYPE with its wire tag as a lone value and as an array element.
 * Lookups pick an entry by VARTYPE when writing and by the wire's tag when reading. VARIANT and
 * SAFEARRAY conversion recurse into each other: a VARIANT holding an array writes a SafeArray, and
 * an array of VARIANTs writes each element as a Variant. Any type without a table entry fails with
 * DISP_E_BADVARTYPE.
 */
#include "platform/rpc/marshal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace mvr::rpc::detail {

// A null BSTR takes the wire's null branch, kept apart from an empty string of zero units;
// otherwise SysStringLen gives the count, so embedded nulls travel too.
void WriteBstr(wire::Bstr::Builder out, BSTR text) {
    if (!text) {
        out.setNull();
        return;
    }
    const UINT n = SysStringLen(text);
    auto units = out.initUnits(n);
    for (UINT i = 0; i < n; ++i)
        units.set(i, text[i]);
}

// Anything but the units branch (a null BSTR on the wire) reads back as a default Bstr; the units
// are gathered into a u16string before the Bstr is made from it.
Bstr ReadBstr(wire::Bstr::Reader in) {
    if (!in.isUnits())
        return Bstr();
    auto units = in.getUnits();
    std::u16string text(units.size(), u'\0');
    for (unsigned i = 0; i < units.size(); ++i)
        text[i] = static_cast<char16_t>(units[i]);
    return Bstr(std::u16string_view(text));
}

namespace {

// Copies as many elements as the list was made with, so the caller must have sized the list to the
// count of elements in `data`.
template <class T, class List> void CopyOut(List list, const void* data) {
    const T* values = static_cast<const T*>(data);
    for (unsigned i = 0; i < list.size(); ++i)
        list.set(i, values[i]);
}

// Writes list.size() elements into `data`, which must hold that many; ReadSafeArray sizes the
// array from the same list.
template <class T, class Reader> void CopyIn(Reader list, void* data) {
    T* values = static_cast<T*>(data);
    for (unsigned i = 0; i < list.size(); ++i)
        values[i] = list[i];
}

// Element access that unlocks whatever happens.
class DataAccess {
public:
    // The constructor records the HRESULT of SafeArrayAccessData, and the destructor unlocks only
    // when that succeeded. An early return never leaves the array locked, and a failed lock is
    // never unlocked.
    explicit DataAccess(SAFEARRAY* sa) : sa_(sa) { hr_ = SafeArrayAccessData(sa_, &data_); }
    ~DataAccess() {
        if (SUCCEEDED(hr_))
            SafeArrayUnaccessData(sa_);
    }
    DataAccess(const DataAccess&) = delete;
    DataAccess& operator=(const DataAccess&) = delete;
    HRESULT hr() const { return hr_; }
    void* data() const { return data_; }

private:
    SAFEARRAY* sa_;
    void* data_ = nullptr;
    HRESULT hr_;
};

} // namespace

namespace {

using ValueOut = wire::Variant::Builder;
using ValueIn = wire::Variant::Reader;
using ArrayOut = wire::SafeArray::Builder;
using ArrayIn = wire::SafeArray::Reader;

// How one VARIANT type travels: as a VARIANT's value (written from the VARIANT, read
// into one) and as the element type of an array (written from the array's data, its
// element count read back, the data filled from the wire). A type without one of the
// two forms leaves its functions null.
struct TypeKind {
    VARTYPE vt;
    // A tag placed on an entry that lacks the matching function is never used, because every
    // lookup also requires that function. VT_VARIANT's EMPTY value tag and the NULL_ array tags
    // are such tags.
    wire::Variant::Which value;
    wire::SafeArray::Which array;
    HRESULT (*write_value)(ValueOut out, const VARIANT& v);
    void (*read_value)(ValueIn in, Variant& out); // the caller sets the type afterwards
    HRESULT (*write_array)(ArrayOut out, const void* data, unsigned n);
    // Used to create the array with the right element count before read_array fills it.
    unsigned (*size)(ArrayIn in);
    HRESULT (*read_array)(ArrayIn in, void* data);
};

// Plain values: the VARIANT's member `Member` and the array's elements of type T,
// copied as they are.
template <class T, T VARIANT::*Member, auto Set, auto Get, auto Init, auto GetList>
constexpr TypeKind Plain(VARTYPE vt, wire::Variant::Which value, wire::SafeArray::Which array) {
    // Each lambda captures nothing, so it converts to the plain function pointer the table holds.
    // static_cast<T> brings the wire getter's type to the VARIANT member's.
    return {
        vt,
        value,
        array,
        [](ValueOut out, const VARIANT& v) {
            (out.*Set)(v.*Member);
            return S_OK;
        },
        [](ValueIn in, Variant& out) { out.*Member = static_cast<T>((in.*Get)()); },
        [](ArrayOut out, const void* data, unsigned n) {
            CopyOut<T>((out.*Init)(n), data);
            return S_OK;
        },
        [](ArrayIn in) { return (in.*GetList)().size(); },
        [](ArrayIn in, void* data) {
            CopyIn<T>((in.*GetList)(), data);
            return S_OK;
        },
    };
}

// Each element goes through WriteBstr, so a null BSTR in the array stays null on the wire.
HRESULT WriteBstrs(ArrayOut out, const void* data, unsigned n) {
    auto list = out.initBstr(n);
    for (unsigned i = 0; i < n; ++i)
        WriteBstr(list[i], static_cast<const BSTR*>(data)[i]);
    return S_OK;
}

// Detach hands each string to its slot in the array, which then owns it.
HRESULT ReadBstrs(ArrayIn in, void* data) {
    auto list = in.getBstr();
    for (unsigned i = 0; i < list.size(); ++i)
        static_cast<BSTR*>(data)[i] = ReadBstr(list[i]).Detach();
    return S_OK;
}

// Stops at the first element that fails and returns its HRESULT, leaving the elements before it
// written in the list.
HRESULT WriteVariants(ArrayOut out, const void* data, unsigned n) {
    auto list = out.initVariant(n);
    for (unsigned i = 0; i < n; ++i)
        if (const HRESULT hr = WriteVariant(list[i], static_cast<const VARIANT*>(data)[i]);
            FAILED(hr))
            return hr;
    return S_OK;
}

// Each element is first read into a Variant that owns it. It moves into its array slot only on
// success, so a failing element is never left half-placed in the array.
HRESULT ReadVariants(ArrayIn in, void* data) {
    auto list = in.getVariant();
    for (unsigned i = 0; i < list.size(); ++i) {
        Variant value;
        if (const HRESULT hr = ReadVariant(list[i], value); FAILED(hr))
            return hr;
        value.Detach(&static_cast<VARIANT*>(data)[i]);
    }
    return S_OK;
}

// Every type a VARIANT or an array element may have on the wire, in one place.
constexpr TypeKind kTypes[] = {
    {VT_EMPTY, wire::Variant::EMPTY, wire::SafeArray::NULL_,
     [](ValueOut out, const VARIANT&) {
         out.setEmpty();
         return S_OK;
     },
     [](ValueIn, Variant&) {}, nullptr, nullptr, nullptr},
    {VT_NULL, wire::Variant::NULL_, wire::SafeArray::NULL_,
     [](ValueOut out, const VARIANT&) {
         out.setNull();
         return S_OK;
     },
     [](ValueIn, Variant&) {}, nullptr, nullptr, nullptr},
    Plain<SHORT, &VARIANT::iVal, &ValueOut::setI2, &ValueIn::getI2, &ArrayOut::initI2,
          &ArrayIn::getI2>(VT_I2, wire::Variant::I2, wire::SafeArray::I2),
    Plain<LONG, &VARIANT::lVal, &ValueOut::setI4, &ValueIn::getI4, &ArrayOut::initI4,
          &ArrayIn::getI4>(VT_I4, wire::Variant::I4, wire::SafeArray::I4),
    Plain<ULONG, &VARIANT::ulVal, &ValueOut::setUi4, &ValueIn::getUi4, &ArrayOut::initUi4,
          &ArrayIn::getUi4>(VT_UI4, wire::Variant::UI4, wire::SafeArray::UI4),
    Plain<LONGLONG, &VARIANT::llVal, &ValueOut::setI8, &ValueIn::getI8, &ArrayOut::initI8,
          &ArrayIn::getI8>(VT_I8, wire::Variant::I8, wire::SafeArray::I8),
    Plain<ULONGLONG, &VARIANT::ullVal, &ValueOut::setUi8, &ValueIn::getUi8, &ArrayOut::initUi8,
          &ArrayIn::getUi8>(VT_UI8, wire::Variant::UI8, wire::SafeArray::UI8),
    Plain<VARIANT_BOOL, &VARIANT::boolVal, &ValueOut::setBool, &ValueIn::getBool,
          &ArrayOut::initBool, &ArrayIn::getBool>(VT_BOOL, wire::Variant::BOOL,
                                                  wire::SafeArray::BOOL),
    Plain<BYTE, &VARIANT::bVal, &ValueOut::setUi1, &ValueIn::getUi1, &ArrayOut::initUi1,
          &ArrayIn::getUi1>(VT_UI1, wire::Variant::UI1, wire::SafeArray::UI1),
    Plain<HRESULT, &VARIANT::scode, &ValueOut::setError, &ValueIn::getError, &ArrayOut::initError,
          &ArrayIn::getError>(VT_ERROR, wire::Variant::ERROR, wire::SafeArray::ERROR),
    {VT_BSTR, wire::Variant::BSTR, wire::SafeArray::BSTR,
     [](ValueOut out, const VARIANT& v) {
         WriteBstr(out.initBstr(), v.bstrVal);
         return S_OK;
     },
     [](ValueIn in, Variant& out) { out.bstrVal = ReadBstr(in.getBstr()).Detach(); }, WriteBstrs,
     [](ArrayIn in) { return in.getBstr().size(); }, ReadBstrs},
    // Only a null object can travel inside a VARIANT, and no array of objects.
    {VT_UNKNOWN, wire::Variant::NULL_UNKNOWN, wire::SafeArray::NULL_,
     [](ValueOut out, const VARIANT& v) {
         if (v.punkVal)
             return DISP_E_BADVARTYPE;
         out.setNullUnknown();
         return S_OK;
     },
     [](ValueIn, Variant& out) { out.punkVal = nullptr; }, nullptr, nullptr, nullptr},
    {VT_VARIANT, wire::Variant::EMPTY, wire::SafeArray::VARIANT, nullptr, nullptr, WriteVariants,
     [](ArrayIn in) { return in.getVariant().size(); }, ReadVariants},
};

// A linear search where the first match wins. VT_EMPTY and VT_VARIANT share the value tag EMPTY,
// but VT_VARIANT has no read_value, so the predicate skips it.
template <class Match> const TypeKind* FindType(Match match) {
    const auto* kind = std::find_if(std::begin(kTypes), std::end(kTypes), match);
    return kind == std::end(kTypes) ? nullptr : kind;
}

// Requires write_array, so arrays of VT_EMPTY, VT_NULL or VT_UNKNOWN are refused.
const TypeKind* ArrayType(VARTYPE vt) {
    return FindType([vt](const TypeKind& k) { return k.vt == vt && k.write_array; });
}

// Requires read_array, so the NULL_ tag matches no entry; ReadSafeArray handles the null array
// before this lookup.
const TypeKind* ArrayType(wire::SafeArray::Which which) {
    return FindType([which](const TypeKind& k) { return k.array == which && k.read_array; });
}

// Requires write_value, so a lone VT_VARIANT is refused, and so is any VT_BYREF type, since none
// is in the table.
const TypeKind* ValueType(VARTYPE vt) {
    return FindType([vt](const TypeKind& k) { return k.vt == vt && k.write_value; });
}

const TypeKind* ValueType(wire::Variant::Which which) {
    return FindType([which](const TypeKind& k) { return k.value == which && k.read_value; });
}

} // namespace

// A null array takes the wire's null branch. Only one dimension travels, and the lower bound goes
// with it so indices round-trip.
HRESULT WriteSafeArray(wire::SafeArray::Builder out, SAFEARRAY* sa) {
    if (!sa) {
        out.setNull();
        return S_OK;
    }
    if (SafeArrayGetDim(sa) != 1)
        return DISP_E_BADVARTYPE;
    // The count, not the upper bound: a lower bound near the top of LONG wraps the upper.
    LONG lower = 0;
    SafeArrayGetLBound(sa, 1, &lower);
    const unsigned n = sa->rgsabound[0].cElements;
    VARTYPE vt = VT_EMPTY;
    // If this call fails, vt stays VT_EMPTY, which has no array form, so the array is refused
    // below.
    SafeArrayGetVartype(sa, &vt);
    const TypeKind* kind = ArrayType(vt);
    if (!kind)
        return DISP_E_BADVARTYPE;
    out.setLowerBound(lower);
    // The lock covers write_array, including the recursion into VARIANT elements, and is released
    // on every return path.
    DataAccess access(sa);
    if (FAILED(access.hr()))
        return access.hr();
    return kind->write_array(out, access.data(), n);
}

// `out` is reset first, so every failure leaves it empty. The array is built in a local and moved
// out only once every element has been read.
HRESULT ReadSafeArray(wire::SafeArray::Reader in, SafeArray& out) {
    out = SafeArray();
    if (in.isNull())
        return S_OK;
    const TypeKind* kind = ArrayType(in.which());
    if (!kind)
        return DISP_E_BADVARTYPE;
    // A vector of size(in) elements starting at the wire's lower bound: for example, lower bound 1
    // and three BSTRs give indices 1 to 3.
    SafeArray array(SafeArrayCreateVector(kind->vt, in.getLowerBound(), kind->size(in)));
    if (!array.Get())
        return E_OUTOFMEMORY;
    {
        DataAccess access(array.Get());
        if (FAILED(access.hr()))
            return access.hr();
        if (const HRESULT hr = kind->read_array(in, access.data()); FAILED(hr))
            return hr;
    }
    out = std::move(array);
    return S_OK;
}

// An array combined with VT_BYREF is refused. For a plain array the element type comes from the
// SAFEARRAY itself, not from the low bits of v.vt.
HRESULT WriteVariant(wire::Variant::Builder out, const VARIANT& v) {
    if (v.vt & VT_ARRAY) {
        if (v.vt & VT_BYREF)
            return DISP_E_BADVARTYPE;
        return WriteSafeArray(out.initArray(), v.parray);
    }
    const TypeKind* kind = ValueType(v.vt);
    return kind ? kind->write_value(out, v) : DISP_E_BADVARTYPE;
}

namespace {

// A struct of the wire's: a word of data and a pointer, or a list element with them.
constexpr std::size_t kStructBytes = 2 * sizeof(capnp::word);

// Rounds a byte count up to whole words and returns it in bytes: 5 gives 8, 16 gives 16, 17 gives
// 24.
constexpr std::size_t Words(std::size_t bytes) {
    return (bytes + sizeof(capnp::word) - 1) / sizeof(capnp::word) * sizeof(capnp::word);
}

} // namespace

// One struct plus the UTF-16 units rounded to words: 3 units are 6 bytes, rounded to 8, so 24 in
// all.
std::size_t WireTextBytes(std::size_t units) {
    return kStructBytes + Words(units * sizeof(char16_t));
}

// A null BSTR adds nothing beyond the struct its holder already counted.
std::size_t WireBytes(BSTR text) {
    return text ? WireTextBytes(SysStringLen(text)) : 0;
}

// Fixed-size elements are counted as element size times count: 10 LONGs give 16 + 40 = 56. A null
// or multi-dimensional array counts as one struct, like the null branch.
std::size_t WireBytes(SAFEARRAY* sa) {
    if (!sa || SafeArrayGetDim(sa) != 1)
        return kStructBytes;
    const std::size_t n = sa->rgsabound[0].cElements;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(sa, &vt);
    if (vt != VT_BSTR && vt != VT_VARIANT)
        return kStructBytes + Words(n * SafeArrayGetElemsize(sa));
    // Only BSTR and VARIANT elements vary in size, so only they need the data locked and each
    // element walked.
    DataAccess access(sa);
    if (FAILED(access.hr()))
        return kStructBytes;
    std::size_t bytes = kStructBytes;
    for (std::size_t i = 0; i < n; ++i)
        bytes += vt == VT_BSTR ? WireBytes(static_cast<const BSTR*>(access.data())[i])
                               : WireBytes(static_cast<const VARIANT*>(access.data())[i]);
    return bytes;
}

// A non-array VARIANT counts its struct plus any BSTR text. An array adds the array's own
// estimate, which includes a second struct.
std::size_t WireBytes(const VARIANT& v) {
    if ((v.vt & VT_ARRAY) && !(v.vt & VT_BYREF))
        return kStructBytes + WireBytes(v.parray);
    return kStructBytes + (v.vt == VT_BSTR ? WireBytes(v.bstrVal) : 0);
}

// An array on the wire becomes VT_ARRAY combined with the element type the new array was created
// with. Otherwise the table entry for the wire's tag fills the value, and vt is set only after
// that.
HRESULT ReadVariant(wire::Variant::Reader in, Variant& out) {
    out = Variant();
    if (in.isArray()) {
        SafeArray array;
        if (const HRESULT hr = ReadSafeArray(in.getArray(), array); FAILED(hr))
            return hr;
        if (!array.Get())
            return DISP_E_BADVARTYPE; // a VARIANT array is never a null array
        VARTYPE vt = VT_EMPTY;
        SafeArrayGetVartype(array.Get(), &vt);
        out.parray = array.Detach();
        out.vt = VARTYPE(VT_ARRAY | vt);
        return S_OK;
    }
    const TypeKind* kind = ValueType(in.which());
    if (!kind)
        return DISP_E_BADVARTYPE;
    kind->read_value(in, out);
    out.vt = kind->vt;
    return S_OK;
}

// Writes the fields most significant byte first: Data1 0x01020304 gives bytes 01 02 03 04, and
// Data2 and Data3 follow the same way, with Data4 copied as it is.
kj::Array<capnp::byte> GuidBytes(const GUID& g) {
    auto bytes = kj::heapArray<capnp::byte>(16);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<capnp::byte>(g.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<capnp::byte>(g.Data2 >> 8);
    bytes[5] = static_cast<capnp::byte>(g.Data2);
    bytes[6] = static_cast<capnp::byte>(g.Data3 >> 8);
    bytes[7] = static_cast<capnp::byte>(g.Data3);
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = g.Data4[i];
    return bytes;
}

// `out` must hold at least 16 bytes; no size is checked here.
void WriteGuid(capnp::Data::Builder out, const GUID& guid) {
    auto bytes = GuidBytes(guid);
    std::memcpy(out.begin(), bytes.begin(), 16);
}

// The inverse of GuidBytes; any size other than exactly 16 bytes yields no GUID.
std::optional<GUID> ReadGuid(capnp::Data::Reader in) {
    if (in.size() != 16)
        return std::nullopt;
    GUID g;
    g.Data1 = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
              (std::uint32_t{in[2]} << 8) | in[3];
    g.Data2 = static_cast<std::uint16_t>((in[4] << 8) | in[5]);
    g.Data3 = static_cast<std::uint16_t>((in[6] << 8) | in[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = in[8 + i];
    return g;
}

// The HRESULT is always written, and the info branch only when a record is present, with null
// source or description kept null.
void WriteStatus(wire::Status::Builder out, HRESULT hr, const ErrorRecord& error) {
    out.setHr(hr);
    if (!error.present) {
        out.setNone();
        return;
    }
    auto info = out.initInfo();
    WriteBstr(info.initSource(), error.source.Get());
    WriteBstr(info.initDescription(), error.description.Get());
    info.setIid(GuidBytes(error.iid));
}

// The record is reset first, so a status without info leaves `present` false. An iid of the wrong
// size becomes GUID_NULL rather than failing, and the call's HRESULT is returned.
HRESULT ReadStatus(wire::Status::Reader in, ErrorRecord& error) {
    error = ErrorRecord();
    if (in.isInfo()) {
        auto info = in.getInfo();
        error.present = true;
        error.source = ReadBstr(info.getSource());
        error.description = ReadBstr(info.getDescription());
        error.iid = ReadGuid(info.getIid()).value_or(GUID_NULL);
    }
    return in.getHr();
}

// Takes the calling thread's error object (GetErrorInfo also clears it). S_FALSE, meaning none is
// set, returns a record that is not present.
ErrorRecord TakeErrorInfo() {
    ErrorRecord record;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) != S_OK || !info)
        return record;
    record.present = true;
    info->GetSource(record.source.Put());
    info->GetDescription(record.description.Put());
    info->GetGUID(&record.iid);
    return record;
}

// With no record, the thread's error info is cleared, so an earlier call's error does not stick to
// this result.
void PutErrorInfo(const ErrorRecord& error) {
    if (!error.present) {
        SetErrorInfo(0, nullptr);
        return;
    }
    SetErrorInfoText(error.source.View(), error.description.View(), error.iid, E_FAIL);
}

} // namespace mvr::rpc::detail
