// The wire form of the interfaces' types: every VARIANT and SAFEARRAY kind comes back
// as it went, and what cannot travel is refused rather than changed.
#include "platform/rpc/marshal.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace mvr::rpc::detail {
namespace {

// Writes `in` into a fresh message and reads it back from the same builder through asReader, with
// no serialization in between. The write's HRESULT goes to `write_hr` when asked for. The read is
// attempted even when the write failed, and it must return S_OK.
Variant RoundTrip(const VARIANT& in, HRESULT* write_hr = nullptr) {
    capnp::MallocMessageBuilder message;
    auto builder = message.initRoot<wire::Variant>();
    const HRESULT hr = WriteVariant(builder, in);
    if (write_hr)
        *write_hr = hr;
    Variant out;
    EXPECT_EQ(ReadVariant(builder.asReader(), out), S_OK);
    return out;
}

// `make` builds the input and `same` judges what came back; `name` labels failures. Cases that
// only check that a write is refused leave `same` null.
struct VariantCase {
    const char* name;
    std::function<Variant()> make;
    std::function<bool(const VARIANT&)> same;
};

// The callback fills the payload first and the type is set last, so the result carries `vt`
// whatever the callback did. This builds kinds that Variant has no constructor for.
Variant Raw(VARTYPE vt, const std::function<void(VARIANT&)>& set) {
    Variant v;
    set(v);
    v.vt = vt;
    return v;
}

// Values sit at the edges of their types (I2 -32768, I8 INT64_MIN, UI4 and UI8 all ones). A null
// BSTR must come back null and an empty one non-null with length 0, so the two stay apart.
TEST(RpcMarshal, EveryVariantTypeRoundTrips) {
    const VariantCase cases[] = {
        {"empty", [] { return Variant(); }, [](const VARIANT& v) { return v.vt == VT_EMPTY; }},
        {"null", [] { return Raw(VT_NULL, [](VARIANT&) {}); },
         [](const VARIANT& v) { return v.vt == VT_NULL; }},
        {"i2", [] { return Variant::I2(-32768); },
         [](const VARIANT& v) { return v.vt == VT_I2 && v.iVal == -32768; }},
        {"i4", [] { return Variant(LONG{-5}); },
         [](const VARIANT& v) { return v.vt == VT_I4 && v.lVal == -5; }},
        {"ui4", [] { return Raw(VT_UI4, [](VARIANT& v) { v.ulVal = 0xFFFFFFFFu; }); },
         [](const VARIANT& v) { return v.vt == VT_UI4 && v.ulVal == 0xFFFFFFFFu; }},
        {"i8", [] { return Raw(VT_I8, [](VARIANT& v) { v.llVal = INT64_MIN; }); },
         [](const VARIANT& v) { return v.vt == VT_I8 && v.llVal == INT64_MIN; }},
        {"ui8", [] { return Variant::UI8(UINT64_MAX); },
         [](const VARIANT& v) { return v.vt == VT_UI8 && v.ullVal == UINT64_MAX; }},
        {"bool", [] { return Variant::Bool(true); },
         [](const VARIANT& v) { return v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE; }},
        {"ui1", [] { return Raw(VT_UI1, [](VARIANT& v) { v.bVal = 0xAB; }); },
         [](const VARIANT& v) { return v.vt == VT_UI1 && v.bVal == 0xAB; }},
        {"error", [] { return Raw(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; }); },
         [](const VARIANT& v) { return v.vt == VT_ERROR && v.scode == E_FAIL; }},
        {"null bstr", [] { return Variant::AdoptBstr(nullptr); },
         [](const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal == nullptr; }},
        {"empty bstr", [] { return Variant(std::u16string_view(u"")); },
         [](const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal && !SysStringLen(v.bstrVal); }},
        {"null unknown", [] { return Variant::Unknown(nullptr); },
         [](const VARIANT& v) { return v.vt == VT_UNKNOWN && v.punkVal == nullptr; }},
    };
    for (const auto& c : cases) {
        const Variant in = c.make();
        HRESULT hr = E_FAIL;
        const Variant out = RoundTrip(in, &hr);
        EXPECT_EQ(hr, S_OK) << c.name;
        EXPECT_TRUE(c.same(out)) << c.name << " came back as vt " << out.vt;
    }
}

// Four elements from lower bound -3 end at upper bound -3 + 4 - 1 = 0. Each type in the list must
// keep its type, both bounds and its bytes.
TEST(RpcMarshal, ArraysKeepTypeBoundsAndElements) {
    const VARTYPE types[] = {VT_I2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_BOOL, VT_UI1, VT_ERROR};
    for (const VARTYPE vt : types) {
        SafeArray in(SafeArrayCreateVector(vt, -3, 4));
        void* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(in.Get(), &data), S_OK);
        auto* bytes = static_cast<unsigned char*>(data);
        // Raw bytes 0xF0, 0xF1, ... fill every element whatever its type, cut to a byte (for
        // VT_I8, 32 bytes, the last 0xF0 + 31 -> 0x0F). Even VT_BOOL elements then hold values
        // other than VARIANT_TRUE and VARIANT_FALSE, and they must still come back byte for byte.
        for (UINT i = 0; i < 4 * SafeArrayGetElemsize(in.Get()); ++i)
            bytes[i] = static_cast<unsigned char>(0xF0 + i);
        SafeArrayUnaccessData(in.Get());

        capnp::MallocMessageBuilder message;
        auto builder = message.initRoot<wire::SafeArray>();
        ASSERT_EQ(WriteSafeArray(builder, in.Get()), S_OK) << vt;
        SafeArray out;
        ASSERT_EQ(ReadSafeArray(builder.asReader(), out), S_OK) << vt;
        VARTYPE got = VT_EMPTY;
        SafeArrayGetVartype(out.Get(), &got);
        LONG lower = 0, upper = 0;
        SafeArrayGetLBound(out.Get(), 1, &lower);
        SafeArrayGetUBound(out.Get(), 1, &upper);
        EXPECT_EQ(got, vt);
        EXPECT_EQ(lower, -3);
        EXPECT_EQ(upper, 0);
        void* out_data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(out.Get(), &out_data), S_OK);
        EXPECT_EQ(std::memcmp(out_data, bytes, 4 * SafeArrayGetElemsize(in.Get())), 0) << vt;
        SafeArrayUnaccessData(out.Get());
    }
}

// A lower bound of INT32_MAX - 1 with 4 elements puts the upper bound at INT32_MAX + 2, beyond
// LONG. The count is therefore checked through rgsabound rather than through SafeArrayGetUBound.
TEST(RpcMarshal, AnArrayWhoseUpperBoundWrapsKeepsItsElements) {
    SafeArray in(SafeArrayCreateVector(VT_I4, INT32_MAX - 1, 4));
    ASSERT_TRUE(in.Get());
    capnp::MallocMessageBuilder message;
    auto builder = message.initRoot<wire::SafeArray>();
    ASSERT_EQ(WriteSafeArray(builder, in.Get()), S_OK);
    EXPECT_EQ(builder.asReader().getI4().size(), 4u);
    SafeArray out;
    ASSERT_EQ(ReadSafeArray(builder.asReader(), out), S_OK);
    LONG lower = 0;
    SafeArrayGetLBound(out.Get(), 1, &lower);
    EXPECT_EQ(lower, INT32_MAX - 1);
    EXPECT_EQ(out.Get()->rgsabound[0].cElements, 4u);
}

// A SAFEARRAY of VT_UNKNOWN is refused with DISP_E_BADVARTYPE.
TEST(RpcMarshal, WhatCannotTravelIsRefused) {
    SafeArray unknowns(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    capnp::MallocMessageBuilder message;
    EXPECT_EQ(WriteSafeArray(message.initRoot<wire::SafeArray>(), unknowns.Get()),
              DISP_E_BADVARTYPE);

    // Gives the "object" case a non-null IUnknown, since a null one does travel, as the round-trip
    // cases show.
    struct Dummy final : ComObject<Dummy, IUnknown> {};
    auto object = Dummy::Create();
    // A VARIANT holds another only as an array element; nothing travels by reference.
    const VariantCase cases[] = {
        {"object", [&] { return Variant::Unknown(object.Get()); }, nullptr},
        {"variant", [] { return Raw(VT_VARIANT, [](VARIANT&) {}); }, nullptr},
        {"by reference", [] { return Raw(VT_BYREF | VT_I4, [](VARIANT&) {}); }, nullptr},
        {"array of objects",
         [] {
             return Raw(VT_ARRAY | VT_UNKNOWN,
                        [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_UNKNOWN, 0, 1); });
         },
         nullptr},
    };
    // Each of these VARIANTs must be refused with DISP_E_BADVARTYPE.
    for (const auto& c : cases) {
        const Variant holding = c.make();
        capnp::MallocMessageBuilder out;
        EXPECT_EQ(WriteVariant(out.initRoot<wire::Variant>(), holding), DISP_E_BADVARTYPE)
            << c.name;
    }
}

// A failing HRESULT brings back its whole error record: source, description and interface id.
TEST(RpcMarshal, StatusCarriesErrorInformationOnlyWhenThere) {
    capnp::MallocMessageBuilder message;
    auto status = message.initRoot<wire::Status>();
    ErrorRecord error;
    error.present = true;
    error.source = Bstr(u"KOV_Service.Admin.1");
    error.description = Bstr(u"*S* Can NOT Register");
    error.iid = Guid("{4CBCF417-28AD-11D3-9A21-0040C72DEFFE}");
    WriteStatus(status, MakeHresult(0x80042513), error);
    ErrorRecord back;
    EXPECT_EQ(ReadStatus(status.asReader(), back), MakeHresult(0x80042513));
    EXPECT_TRUE(back.present);
    EXPECT_EQ(back.source.View(), u"KOV_Service.Admin.1");
    EXPECT_EQ(back.description.View(), u"*S* Can NOT Register");
    EXPECT_EQ(back.iid, error.iid);

    // The same root is written again with no record, into the same `back`. `present` reading false
    // after it read true shows that ReadStatus clears it rather than keeping the earlier value.
    WriteStatus(status, S_FALSE, ErrorRecord());
    EXPECT_EQ(ReadStatus(status.asReader(), back), S_FALSE);
    EXPECT_FALSE(back.present);
}

} // namespace
} // namespace mvr::rpc::detail
