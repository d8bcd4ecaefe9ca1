/*
 * Exercises the IEnumVARIANT built by mvr::MakeEnumVariant over four items: the integers 1 to 3 as
 * I4 and the text "four" as a BSTR. The fixture builds a fresh enumerator before every test. Its
 * Fetch helper calls Next, turns each returned VARIANT into its I4 value or -1, and clears it, so
 * the tests compare plain lists. The tests cover the S_OK/S_FALSE split of Next and Skip, copies
 * handed to the caller, Reset, Clone and QueryInterface.
 */
#include "platform/com/enumvariant.h"

#include <array>
#include <gtest/gtest.h>

namespace {

using mvr::Variant;

class EnumVariantTest : public testing::Test {
protected:
    void SetUp() override {
        std::vector<Variant> items;
        for (LONG i = 1; i <= 3; ++i)
            items.emplace_back(i);
        items.emplace_back(std::u16string_view(u"four"));
        enumerator = mvr::MakeEnumVariant(std::move(items));
        ASSERT_TRUE(enumerator);
    }

    // Fetches up to `count` items and returns their values as I4 (BSTR as -1).
    std::vector<LONG> Fetch(ULONG count, HRESULT expected) {
        std::array<VARIANT, 8> out{};
        // Starts at 99 so the loop's count comes from Next writing it, including writing 0.
        ULONG fetched = 99;
        EXPECT_EQ(enumerator->Next(count, out.data(), &fetched), expected);
        std::vector<LONG> values;
        for (ULONG i = 0; i < fetched; ++i) {
            values.push_back(out[i].vt == VT_I4 ? out[i].lVal : -1);
            VariantClear(&out[i]);
        }
        return values;
    }

    mvr::ComPtr<IEnumVARIANT> enumerator;
};

TEST_F(EnumVariantTest, NextReturnsFalseWhenShort) {
    EXPECT_EQ(Fetch(2, S_OK), (std::vector<LONG>{1, 2}));
    // Only 3 and "four" remain, so asking for 5 returns those two with S_FALSE.
    EXPECT_EQ(Fetch(5, S_FALSE), (std::vector<LONG>{3, -1}));
    EXPECT_EQ(Fetch(1, S_FALSE), std::vector<LONG>{});
}

TEST_F(EnumVariantTest, ItemsAreCopiesOwnedByTheCaller) {
    VARIANT a, b;
    // Skipping 3 leaves the position on "four".
    ASSERT_EQ(enumerator->Skip(3), S_OK);
    ASSERT_EQ(enumerator->Next(1, &a, nullptr), S_OK);
    ASSERT_EQ(enumerator->Reset(), S_OK);
    ASSERT_EQ(enumerator->Skip(3), S_OK);
    ASSERT_EQ(enumerator->Next(1, &b, nullptr), S_OK);
    ASSERT_EQ(a.vt, VT_BSTR);
    // Two fetches of the same item give different BSTR pointers, so each Next hands out its own
    // copy for the caller to clear.
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ(mvr::BstrView(a.bstrVal), u"four");
    VariantClear(&a);
    VariantClear(&b);
}

TEST_F(EnumVariantTest, SkipPastTheEndStopsAtTheEnd) {
    // Skipping 10 of 4 items gives S_FALSE and leaves the position at the end.
    EXPECT_EQ(enumerator->Skip(10), S_FALSE);
    EXPECT_EQ(Fetch(1, S_FALSE), std::vector<LONG>{});
    EXPECT_EQ(enumerator->Reset(), S_OK);
    EXPECT_EQ(Fetch(1, S_OK), std::vector<LONG>{1});
}

TEST_F(EnumVariantTest, CloneStartsAtTheSamePositionAndMovesAlone) {
    ASSERT_EQ(enumerator->Skip(1), S_OK);
    mvr::ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(enumerator->Clone(clone.Put()), S_OK);
    // The original moves on to 2 while the clone stays at position 1.
    EXPECT_EQ(Fetch(1, S_OK), std::vector<LONG>{2});
    // Drops the fixture's reference to the original, so the clone is fetched from alone.
    enumerator = clone; // the clone outlives the original
    EXPECT_EQ(Fetch(2, S_OK), (std::vector<LONG>{2, 3}));
}

TEST_F(EnumVariantTest, AnswersItsInterfaces) {
    mvr::ComPtr<IUnknown> unknown;
    EXPECT_EQ(enumerator.As(unknown), S_OK);
    mvr::ComPtr<IClassFactory> wrong;
    // A failed As returns E_NOINTERFACE and leaves the pointer empty.
    EXPECT_EQ(enumerator.As(wrong), E_NOINTERFACE);
    EXPECT_FALSE(wrong);
}

} // namespace
