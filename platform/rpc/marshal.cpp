#include "platform/rpc/marshal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace mvr::rpc::detail {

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

template <class T, class List> void CopyOut(List list, const void* data) {
    const T* values = static_cast<const T*>(data);
    for (unsigned i = 0; i < list.size(); ++i)
        list.set(i, values[i]);
}

template <class T, class Reader> void CopyIn(Reader list, void* data) {
    T* values = static_cast<T*>(data);
    for (unsigned i = 0; i < list.size(); ++i)
        values[i] = list[i];
}

// Element access that unlocks whatever happens.
class DataAccess {
public:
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

using ArrayOut = wire::SafeArray::Builder;
using ArrayIn = wire::SafeArray::Reader;

// How one element type of a SAFEARRAY travels: written from the array's data, its
// element count read back, and the data filled from the wire.
struct ArrayKind {
    VARTYPE vt;
    wire::SafeArray::Which which;
    HRESULT (*write)(ArrayOut out, const void* data, unsigned n);
    unsigned (*size)(ArrayIn in);
    HRESULT (*read)(ArrayIn in, void* data);
};

// Plain values: copied element by element between the data and the wire's list.
template <class T, auto Init, auto Get>
constexpr ArrayKind Plain(VARTYPE vt, wire::SafeArray::Which which) {
    return {
        vt,
        which,
        [](ArrayOut out, const void* data, unsigned n) {
            CopyOut<T>((out.*Init)(n), data);
            return S_OK;
        },
        [](ArrayIn in) { return (in.*Get)().size(); },
        [](ArrayIn in, void* data) {
            CopyIn<T>((in.*Get)(), data);
            return S_OK;
        },
    };
}

HRESULT WriteBstrs(ArrayOut out, const void* data, unsigned n) {
    auto list = out.initBstr(n);
    for (unsigned i = 0; i < n; ++i)
        WriteBstr(list[i], static_cast<const BSTR*>(data)[i]);
    return S_OK;
}

HRESULT ReadBstrs(ArrayIn in, void* data) {
    auto list = in.getBstr();
    for (unsigned i = 0; i < list.size(); ++i)
        static_cast<BSTR*>(data)[i] = ReadBstr(list[i]).Detach();
    return S_OK;
}

HRESULT WriteVariants(ArrayOut out, const void* data, unsigned n) {
    auto list = out.initVariant(n);
    for (unsigned i = 0; i < n; ++i)
        if (const HRESULT hr = WriteVariant(list[i], static_cast<const VARIANT*>(data)[i]);
            FAILED(hr))
            return hr;
    return S_OK;
}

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

// Every element type an array may have on the wire, in one place.
constexpr ArrayKind kArrayKinds[] = {
    {VT_BSTR, wire::SafeArray::BSTR, WriteBstrs, [](ArrayIn in) { return in.getBstr().size(); },
     ReadBstrs},
    Plain<SHORT, &ArrayOut::initI2, &ArrayIn::getI2>(VT_I2, wire::SafeArray::I2),
    Plain<LONG, &ArrayOut::initI4, &ArrayIn::getI4>(VT_I4, wire::SafeArray::I4),
    Plain<ULONG, &ArrayOut::initUi4, &ArrayIn::getUi4>(VT_UI4, wire::SafeArray::UI4),
    Plain<LONGLONG, &ArrayOut::initI8, &ArrayIn::getI8>(VT_I8, wire::SafeArray::I8),
    Plain<ULONGLONG, &ArrayOut::initUi8, &ArrayIn::getUi8>(VT_UI8, wire::SafeArray::UI8),
    Plain<VARIANT_BOOL, &ArrayOut::initBool, &ArrayIn::getBool>(VT_BOOL, wire::SafeArray::BOOL),
    Plain<BYTE, &ArrayOut::initUi1, &ArrayIn::getUi1>(VT_UI1, wire::SafeArray::UI1),
    Plain<HRESULT, &ArrayOut::initError, &ArrayIn::getError>(VT_ERROR, wire::SafeArray::ERROR),
    {VT_VARIANT, wire::SafeArray::VARIANT, WriteVariants,
     [](ArrayIn in) { return in.getVariant().size(); }, ReadVariants},
};

} // namespace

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
    SafeArrayGetVartype(sa, &vt);
    const auto* kind = std::find_if(std::begin(kArrayKinds), std::end(kArrayKinds),
                                    [vt](const ArrayKind& k) { return k.vt == vt; });
    if (kind == std::end(kArrayKinds))
        return DISP_E_BADVARTYPE;
    out.setLowerBound(lower);
    DataAccess access(sa);
    if (FAILED(access.hr()))
        return access.hr();
    return kind->write(out, access.data(), n);
}

HRESULT ReadSafeArray(wire::SafeArray::Reader in, ArrayPtr& out) {
    out.reset();
    if (in.isNull())
        return S_OK;
    const auto* kind = std::find_if(std::begin(kArrayKinds), std::end(kArrayKinds),
                                    [&](const ArrayKind& k) { return k.which == in.which(); });
    if (kind == std::end(kArrayKinds))
        return DISP_E_BADVARTYPE;
    ArrayPtr array(SafeArrayCreateVector(kind->vt, in.getLowerBound(), kind->size(in)));
    if (!array)
        return E_OUTOFMEMORY;
    {
        DataAccess access(array.get());
        if (FAILED(access.hr()))
            return access.hr();
        if (const HRESULT hr = kind->read(in, access.data()); FAILED(hr))
            return hr;
    }
    out = std::move(array);
    return S_OK;
}

HRESULT WriteVariant(wire::Variant::Builder out, const VARIANT& v) {
    if (v.vt & VT_ARRAY) {
        if (v.vt & VT_BYREF)
            return DISP_E_BADVARTYPE;
        return WriteSafeArray(out.initArray(), v.parray);
    }
    switch (v.vt) {
    case VT_EMPTY:
        out.setEmpty();
        return S_OK;
    case VT_NULL:
        out.setNull();
        return S_OK;
    case VT_I2:
        out.setI2(v.iVal);
        return S_OK;
    case VT_I4:
        out.setI4(v.lVal);
        return S_OK;
    case VT_UI4:
        out.setUi4(v.ulVal);
        return S_OK;
    case VT_I8:
        out.setI8(v.llVal);
        return S_OK;
    case VT_UI8:
        out.setUi8(v.ullVal);
        return S_OK;
    case VT_BOOL:
        out.setBool(v.boolVal);
        return S_OK;
    case VT_UI1:
        out.setUi1(v.bVal);
        return S_OK;
    case VT_ERROR:
        out.setError(v.scode);
        return S_OK;
    case VT_BSTR:
        WriteBstr(out.initBstr(), v.bstrVal);
        return S_OK;
    case VT_UNKNOWN:
        // Only a null object can travel inside a VARIANT.
        if (v.punkVal)
            return DISP_E_BADVARTYPE;
        out.setNullUnknown();
        return S_OK;
    default:
        return DISP_E_BADVARTYPE;
    }
}

namespace {
template <class Set> Variant Typed(VARTYPE vt, Set set) {
    VARIANT raw;
    raw.vt = vt;
    set(raw);
    Variant v;
    static_cast<VARIANT&>(v) = raw;
    return v;
}
} // namespace

HRESULT ReadVariant(wire::Variant::Reader in, Variant& out) {
    out = Variant();
    switch (in.which()) {
    case wire::Variant::EMPTY:
        return S_OK;
    case wire::Variant::NULL_:
        out = Typed(VT_NULL, [](VARIANT&) {});
        return S_OK;
    case wire::Variant::I2:
        out = Variant::I2(in.getI2());
        return S_OK;
    case wire::Variant::I4:
        out = Variant(LONG{in.getI4()});
        return S_OK;
    case wire::Variant::UI4:
        out = Typed(VT_UI4, [&](VARIANT& x) { x.ulVal = in.getUi4(); });
        return S_OK;
    case wire::Variant::I8:
        out = Typed(VT_I8, [&](VARIANT& x) { x.llVal = in.getI8(); });
        return S_OK;
    case wire::Variant::UI8:
        out = Variant::UI8(in.getUi8());
        return S_OK;
    case wire::Variant::BOOL:
        out = Typed(VT_BOOL, [&](VARIANT& x) { x.boolVal = in.getBool(); });
        return S_OK;
    case wire::Variant::UI1:
        out = Typed(VT_UI1, [&](VARIANT& x) { x.bVal = in.getUi1(); });
        return S_OK;
    case wire::Variant::ERROR:
        out = Typed(VT_ERROR, [&](VARIANT& x) { x.scode = in.getError(); });
        return S_OK;
    case wire::Variant::BSTR:
        out = Variant::AdoptBstr(ReadBstr(in.getBstr()).Detach());
        return S_OK;
    case wire::Variant::NULL_UNKNOWN:
        out = Variant::Unknown(nullptr);
        return S_OK;
    case wire::Variant::ARRAY: {
        ArrayPtr array;
        if (const HRESULT hr = ReadSafeArray(in.getArray(), array); FAILED(hr))
            return hr;
        if (!array)
            return DISP_E_BADVARTYPE; // a VARIANT array is never a null array
        VARTYPE vt = VT_EMPTY;
        SafeArrayGetVartype(array.get(), &vt);
        out = Typed(VARTYPE(VT_ARRAY | vt), [&](VARIANT& x) { x.parray = array.release(); });
        return S_OK;
    }
    default:
        return DISP_E_BADVARTYPE;
    }
}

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

void WriteGuid(capnp::Data::Builder out, const GUID& guid) {
    auto bytes = GuidBytes(guid);
    std::memcpy(out.begin(), bytes.begin(), 16);
}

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

void PutErrorInfo(const ErrorRecord& error) {
    if (!error.present) {
        SetErrorInfo(0, nullptr);
        return;
    }
    SetErrorInfoText(error.source.View(), error.description.View(), error.iid, E_FAIL);
}

} // namespace mvr::rpc::detail
