/*
 * Tests the VARIANT functions and the mvr::Variant wrapper: initialising and clearing, deep copies
 * and moves, arrays held inside variants, and a table of VariantChangeType conversions. Counted's
 * reference count shows when a variant adds or drops a reference to an IUnknown. ChangeCases feeds
 * ChangeTypeTable, which compares each result through SameValue.
 */
#include "platform/com/variant.h"

#include "tests/platform/com/counted.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;
using mvr::Variant;

// VariantInit must set VT_EMPTY without acting on the old contents, so the I4 left in v is simply
// overwritten.
TEST(Variant, InitAndClearReleaseWhatTheyHold) {
    auto obj = mvr::test::Counted::Create();
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = 9;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);

    v.vt = VT_UNKNOWN;
    v.punkVal = obj.Get();
    // The variant is given its own reference by hand, so clearing it must take the count from 2
    // back to 1.
    obj->AddRef();
    EXPECT_EQ(obj->RefCount(), 2u);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(obj->RefCount(), 1u);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"freed by clear"); // the leak checker sees a missed free
    EXPECT_EQ(VariantClear(&v), S_OK);

    v.vt = 0x7F; // not a type
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

// Copies duplicate BSTRs and add references. unk holds one extra reference (count 2), and unk_copy
// holds another (count 3) until its scope ends.
TEST(Variant, CopyIsDeep) {
    auto obj = mvr::test::Counted::Create();
    Variant text(u"a\0b"sv);
    Variant copy(text);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(mvr::BstrView(copy.bstrVal), u"a\0b"sv);

    Variant unk = Variant::Unknown(obj.Get());
    {
        Variant unk_copy = unk;
        EXPECT_EQ(unk_copy.punkVal, obj.Get());
        EXPECT_EQ(obj->RefCount(), 3u);
    }
    EXPECT_EQ(obj->RefCount(), 2u);

    // Copying over a value frees the old value first; copying onto itself is harmless.
    copy = unk;
    EXPECT_EQ(copy.vt, VT_UNKNOWN);
    // copy now holds a further reference (count 3). Copying a variant onto itself must leave the
    // count at 3, neither adding nor dropping a reference.
    EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);
    EXPECT_EQ(obj->RefCount(), 3u);

    // A VT_BSTR with a null pointer copies as a null BSTR, not as an empty string.
    Variant null_text = Variant::AdoptBstr(nullptr);
    Variant null_copy(null_text);
    EXPECT_EQ(null_copy.vt, VT_BSTR);
    EXPECT_EQ(null_copy.bstrVal, nullptr);
}

// A move hands over the same BSTR pointer and leaves the source VT_EMPTY, so the source's
// destructor frees nothing.
TEST(Variant, MoveLeavesTheSourceEmpty) {
    Variant a(u"moved"sv);
    BSTR held = a.bstrVal;
    Variant b(std::move(a));
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(b.bstrVal, held);
    Variant c;
    c = std::move(b);
    EXPECT_EQ(c.bstrVal, held);
    EXPECT_EQ(b.vt, VT_EMPTY);
}

// Copying a VT_ARRAY variant makes a new SAFEARRAY and copies each BSTR element into it.
TEST(Variant, CopyOfArrayCopiesElements) {
    Variant v;
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG index = 0;
    mvr::Bstr element(u"inside"sv);
    ASSERT_EQ(SafeArrayPutElement(v.parray, &index, element.Get()), S_OK);
    Variant copy(v);
    ASSERT_NE(copy.parray, v.parray);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &out), S_OK);
    EXPECT_EQ(mvr::Bstr::Adopt(out).View(), u"inside");
}

// One row of the conversion table. flags is passed to VariantChangeType, and expected is compared
// only when hr is a success.
struct ChangeCase {
    const char* name;
    Variant src;
    VARTYPE to;
    unsigned short flags;
    HRESULT hr;
    Variant expected;
};

std::vector<ChangeCase> ChangeCases() {
    std::vector<ChangeCase> cases;
    // flags comes last with a default of 0, so only the alpha-bool row has to pass it.
    auto add = [&](const char* name, Variant src, VARTYPE to, HRESULT hr, Variant expected,
                   unsigned short flags = 0) {
        cases.push_back({name, std::move(src), to, flags, hr, std::move(expected)});
    };
    add("text to I4", Variant(u"123"sv), VT_I4, S_OK, Variant(123));
    add("blanks and sign", Variant(u"  -42 "sv), VT_I4, S_OK, Variant(-42));
    add("plus sign", Variant(u"+7"sv), VT_I2, S_OK, Variant::I2(7));
    // Fractions round half to even: 2.5 becomes 2 and 3.5 becomes 4, while 2.51 is past the half
    // and becomes 3.
    add("fraction rounds half to even", Variant(u"2.5"sv), VT_I4, S_OK, Variant(2));
    add("fraction rounds up", Variant(u"2.51"sv), VT_I4, S_OK, Variant(3));
    add("odd half rounds up", Variant(u"3.5"sv), VT_I4, S_OK, Variant(4));
    add("I2 overflow", Variant(u"32768"sv), VT_I2, DISP_E_OVERFLOW, Variant());
    add("I4 overflow", Variant(u"99999999999999999999999999999999"sv), VT_I4, DISP_E_OVERFLOW,
        Variant());
    // -1 to UI8 is an overflow, not a wrap-around, while the full unsigned 64-bit maximum must
    // parse.
    add("negative to unsigned", Variant(u"-1"sv), VT_UI8, DISP_E_OVERFLOW, Variant());
    add("UI8 max", Variant(u"18446744073709551615"sv), VT_UI8, S_OK,
        Variant::UI8(18446744073709551615ull));
    add("letters", Variant(u"12a"sv), VT_I4, DISP_E_TYPEMISMATCH, Variant());
    add("empty text", Variant(u""sv), VT_I4, DISP_E_TYPEMISMATCH, Variant());
    add("null BSTR", Variant::AdoptBstr(nullptr), VT_I4, DISP_E_TYPEMISMATCH, Variant());
    add("I4 to text", Variant(-17), VT_BSTR, S_OK, Variant(u"-17"sv));
    add("UI8 to text", Variant::UI8(18446744073709551615ull), VT_BSTR, S_OK,
        Variant(u"18446744073709551615"sv));
    add("I2 to I4", Variant::I2(-5), VT_I4, S_OK, Variant(-5));
    add("I4 to I2 overflow", Variant(70000), VT_I2, DISP_E_OVERFLOW, Variant());
    // Without flags, true formats as the number -1. With VARIANT_ALPHABOOL, false becomes the word
    // False.
    add("bool to text", Variant::Bool(true), VT_BSTR, S_OK, Variant(u"-1"sv));
    add("bool to alpha text", Variant::Bool(false), VT_BSTR, S_OK, Variant(u"False"sv),
        VARIANT_ALPHABOOL);
    add("text to bool", Variant(u"true"sv), VT_BOOL, S_OK, Variant::Bool(true));
    add("number text to bool", Variant(u"0"sv), VT_BOOL, S_OK, Variant::Bool(false));
    add("I4 to bool", Variant(5), VT_BOOL, S_OK, Variant::Bool(true));
    // VT_EMPTY converts to zero or to an empty string, while an IUnknown, even a null one, is a
    // type mismatch.
    add("empty to I4", Variant(), VT_I4, S_OK, Variant(0));
    add("empty to text", Variant(), VT_BSTR, S_OK, Variant(u""sv));
    add("unknown to I4", Variant::Unknown(nullptr), VT_I4, DISP_E_TYPEMISMATCH, Variant());
    add("not a type", Variant(1), 0x7F, DISP_E_BADVARTYPE, Variant());
    return cases;
}

// Compares only the field that vt selects. BSTRs compare by text and by nullness, so a null BSTR
// differs from an empty one. Any other type falls back to the 64-bit ullVal, which covers UI8.
bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt)
        return false;
    if (a.vt == VT_BSTR)
        return mvr::BstrView(a.bstrVal) == mvr::BstrView(b.bstrVal) &&
               (a.bstrVal == nullptr) == (b.bstrVal == nullptr);
    if (a.vt == VT_I2 || a.vt == VT_BOOL)
        return a.iVal == b.iVal;
    if (a.vt == VT_I4)
        return a.lVal == b.lVal;
    return a.ullVal == b.ullVal;
}

TEST(Variant, ChangeTypeTable) {
    for (auto& c : ChangeCases()) {
        SCOPED_TRACE(c.name);
        // out starts as text, which shows that a failed conversion leaves the destination
        // untouched.
        Variant out(u"left alone on failure"sv);
        EXPECT_EQ(VariantChangeType(&out, &c.src, c.flags, c.to), c.hr);
        if (SUCCEEDED(c.hr)) {
            EXPECT_TRUE(SameValue(out, c.expected));
        } else {
            EXPECT_EQ(mvr::BstrView(out.bstrVal), u"left alone on failure");
        }
    }
}

// Source and destination may be the same variant. Here the BSTR is converted to I4 in place and
// then back to text.
TEST(Variant, ChangeTypeInPlace) {
    Variant v(u"77"sv);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 77);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(mvr::BstrView(v.bstrVal), u"77");
}

} // namespace
