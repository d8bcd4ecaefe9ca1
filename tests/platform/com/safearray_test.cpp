/*
 * Exercises the SAFEARRAY functions, usually wrapping each raw array in mvr::SafeArray so it is
 * destroyed at scope end. The tests cover creating one-dimensional vectors and the cases where
 * creation is refused, bounds reporting, the error codes of per-index element access, and
 * ownership of BSTR, IUnknown and VARIANT elements. They also cover the lock that blocks
 * destruction and copying. Counted supplies an object whose reference count shows when an array
 * adds or drops a reference.
 */
#include "platform/com/variant.h"

#include "tests/platform/com/counted.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// Each case creates a vector with lower bound 3 and 4 elements, so the upper bound must be 3 + 4 -
// 1 = 6. The element size must match the type, with pointer-sized entries for BSTR and IUnknown.
TEST(SafeArray, CreatesOneDimensionalArraysOfTheSupportedTypes) {
    struct Case {
        VARTYPE vt;
        UINT size;
    };
    constexpr Case cases[] = {
        {VT_I2, 2},
        {VT_I4, 4},
        {VT_UI8, 8},
        {VT_BSTR, sizeof(BSTR)},
        {VT_UNKNOWN, sizeof(IUnknown*)},
        {VT_VARIANT, sizeof(VARIANT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vt);
        mvr::SafeArray sa(SafeArrayCreateVector(c.vt, 3, 4));
        ASSERT_NE(sa.Get(), nullptr);
        EXPECT_EQ(SafeArrayGetDim(sa.Get()), 1u);
        EXPECT_EQ(SafeArrayGetElemsize(sa.Get()), c.size);
        VARTYPE vt = 0;
        EXPECT_EQ(SafeArrayGetVartype(sa.Get(), &vt), S_OK);
        EXPECT_EQ(vt, c.vt);
        LONG lower = 0, upper = 0;
        EXPECT_EQ(SafeArrayGetLBound(sa.Get(), 1, &lower), S_OK);
        EXPECT_EQ(SafeArrayGetUBound(sa.Get(), 1, &upper), S_OK);
        EXPECT_EQ(lower, 3);
        EXPECT_EQ(upper, 6);
        // Dimensions count from 1, so both dimension 2 of a vector and dimension 0 are out of
        // range.
        EXPECT_EQ(SafeArrayGetUBound(sa.Get(), 2, &upper), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetLBound(sa.Get(), 0, &lower), DISP_E_BADINDEX);
    }
    // A two-dimensional SafeArrayCreate is expected to give null here, as is a vector of an
    // unknown element type.
    SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(0x7F, 0, 1), nullptr);
}

// Every count except zero is expected to be refused for its total size, and only the zero-count
// case must yield an array.
TEST(SafeArray, RefusesDataPastTwoGigabytes) {
    struct Case {
        VARTYPE vt;
        ULONG count;
        bool made;
    };
    constexpr Case cases[] = {
        {VT_VARIANT, 0xFFFFFFFF, false}, // 96 GiB of variants
        {VT_BSTR, 0x10000000, false},    // 2 GiB of pointers
        {VT_UI1, 0x80000000u, false},    // one byte past
        {VT_UI1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vt << " " << c.count);
        mvr::SafeArray sa(SafeArrayCreateVector(c.vt, 0, c.count));
        EXPECT_EQ(sa.Get() != nullptr, c.made);
    }
}

// A zero-element vector with lower bound 0 reports upper bound 0 + 0 - 1 = -1, so index 0 already
// falls outside it.
TEST(SafeArray, EmptyArrayHasUpperBoundBelowLowerBound) {
    mvr::SafeArray sa(SafeArrayCreateVector(VT_I4, 0, 0));
    ASSERT_NE(sa.Get(), nullptr);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(sa.Get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
    LONG index = 0;
    LONG value = 0;
    EXPECT_EQ(SafeArrayGetElement(sa.Get(), &index, &value), DISP_E_BADINDEX);
}

// The vector spans indices 1 and 2, so 0 and 3 sit just outside it. The most negative LONG checks
// that the bound test does not wrap.
TEST(SafeArray, ElementAccessErrors) {
    mvr::SafeArray sa(SafeArrayCreateVector(VT_I4, 1, 2));
    LONG value = 5;
    struct Case {
        LONG index;
        HRESULT hr;
    };
    constexpr Case cases[] = {{0, DISP_E_BADINDEX},
                              {1, S_OK},
                              {2, S_OK},
                              {3, DISP_E_BADINDEX},
                              {-2147483647 - 1, DISP_E_BADINDEX}};
    for (auto c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(SafeArrayPutElement(sa.Get(), &c.index, &value), c.hr);
        LONG out = 0;
        EXPECT_EQ(SafeArrayGetElement(sa.Get(), &c.index, &out), c.hr);
        // Only indices that succeeded are read back and compared with the stored 5.
        if (c.hr == S_OK) {
            EXPECT_EQ(out, 5);
        }
    }
    // A null array, null index or null value pointer is each rejected with E_INVALIDARG, including
    // a null source for a put into an I4 array.
    LONG index = 1;
    EXPECT_EQ(SafeArrayGetElement(nullptr, &index, &value), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(sa.Get(), nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(sa.Get(), &index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayPutElement(sa.Get(), &index, nullptr), E_INVALIDARG);
}

// For BSTR arrays, put stores a copy and get hands the caller a new copy to own.
TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
    mvr::SafeArray sa(SafeArrayCreateVector(VT_BSTR, 0, 2));
    LONG index = 0;
    OLECHAR stale[] = u"stale";
    // out starts at a non-null buffer, which proves that get overwrites it with the stored null.
    BSTR out = stale;
    ASSERT_EQ(SafeArrayGetElement(sa.Get(), &index, &out), S_OK);
    EXPECT_EQ(out, nullptr); // a new element is a null BSTR
    {
        // The text holds an embedded null, so a copy that stopped at the first null would fail the
        // later comparison. text is freed when this block ends, before the element is read.
        mvr::Bstr text(u"one\0two"sv);
        ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, text.Get()), S_OK);
        // Put again: the previous element is freed (the leak checker would notice).
        ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, text.Get()), S_OK);
    }
    ASSERT_EQ(SafeArrayGetElement(sa.Get(), &index, &out), S_OK);
    // Adopt takes ownership of the copy that get returned, so it is freed with got.
    mvr::Bstr got = mvr::Bstr::Adopt(out);
    EXPECT_EQ(got.View(), u"one\0two"sv);
    // For BSTR elements a null value is accepted and stored as a null BSTR, unlike the I4 case in
    // ElementAccessErrors.
    ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, nullptr), S_OK);
    ASSERT_EQ(SafeArrayGetElement(sa.Get(), &index, &out), S_OK);
    EXPECT_EQ(out, nullptr);
}

// Put adds one reference (1 to 2) and get adds another for the caller (2 to 3). The caller
// releases its own reference before the array goes out of scope.
TEST(SafeArray, UnknownElementsHoldReferences) {
    auto obj = mvr::test::Counted::Create();
    {
        mvr::SafeArray sa(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
        LONG index = 0;
        ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, obj.Get()), S_OK);
        EXPECT_EQ(obj->RefCount(), 2u);
        IUnknown* out = nullptr;
        ASSERT_EQ(SafeArrayGetElement(sa.Get(), &index, &out), S_OK);
        EXPECT_EQ(out, obj.Get());
        EXPECT_EQ(obj->RefCount(), 3u);
        out->Release();
    }
    EXPECT_EQ(obj->RefCount(), 1u); // destroying the array released its element
}

// Getting a VT_VARIANT element copies the stored variant, so the BSTR inside is a fresh allocation
// holding the same text.
TEST(SafeArray, VariantElementsAreDeepCopies) {
    mvr::SafeArray sa(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    LONG index = 1;
    mvr::Variant in(u"v"sv);
    ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, &in), S_OK);
    mvr::Variant out;
    ASSERT_EQ(SafeArrayGetElement(sa.Get(), &index, static_cast<VARIANT*>(&out)), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_NE(out.bstrVal, in.bstrVal);
    EXPECT_EQ(mvr::BstrView(out.bstrVal), u"v");
}

// While SafeArrayAccessData holds the lock, destroy is refused with DISP_E_ARRAYISLOCKED and the
// array stays usable. One unaccess balances the one access, so a second unaccess is refused.
TEST(SafeArray, LockedArrayCannotBeDestroyed) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I2, 0, 3);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
    static_cast<SHORT*>(data)[2] = 42;
    EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(sa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED); // more unaccess than access
    LONG index = 2;
    SHORT value = 0;
    EXPECT_EQ(SafeArrayGetElement(sa, &index, &value), S_OK);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    // Destroying null succeeds.
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    // VariantClear on a variant that owns a locked array fails and leaves vt set, so holder still
    // owns the array when the unlock follows.
    mvr::Variant holder;
    holder.vt = VT_ARRAY | VT_I4;
    holder.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    ASSERT_EQ(SafeArrayLock(holder.parray), S_OK);
    EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_I4); // still held: nothing lost
    ASSERT_EQ(SafeArrayUnlock(holder.parray), S_OK);
}

TEST(SafeArray, CopyIsIndependent) {
    // A lower bound of -1 with two elements covers indices -1 and 0. The copy must keep that lower
    // bound and the old value after the source is overwritten.
    mvr::SafeArray sa(SafeArrayCreateVector(VT_UI8, -1, 2));
    LONG index = 0;
    // 2^40 does not fit in 32 bits, so a copy that truncated its elements would show.
    ULONGLONG value = 1ull << 40;
    ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, &value), S_OK);
    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(SafeArrayCopy(sa.Get(), &raw), S_OK);
    mvr::SafeArray copy(raw);
    value = 7;
    ASSERT_EQ(SafeArrayPutElement(sa.Get(), &index, &value), S_OK);
    ULONGLONG out = 0;
    ASSERT_EQ(SafeArrayGetElement(copy.Get(), &index, &out), S_OK);
    EXPECT_EQ(out, 1ull << 40);
    LONG lower = 0;
    ASSERT_EQ(SafeArrayGetLBound(copy.Get(), 1, &lower), S_OK);
    EXPECT_EQ(lower, -1);
}

} // namespace
