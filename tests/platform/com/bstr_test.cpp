/*
 * Checks the BSTR allocation functions and the mvr::Bstr owner. The tests cover a null BSTR
 * staying distinct from an empty one, the 4-byte byte-length prefix before the characters, the
 * terminating NUL after them, and copies, moves and adoption keeping every byte. Each test frees
 * what it allocates, either with SysFreeString or by leaving it to a Bstr owner.
 */
#include "platform/com/bstr.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(Bstr, NullIsDistinctFromEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr); // allowed

    mvr::Bstr null_bstr;
    mvr::Bstr empty_bstr(u""sv);
    EXPECT_TRUE(null_bstr.IsNull());
    EXPECT_FALSE(empty_bstr.IsNull());
    EXPECT_TRUE(mvr::Bstr(null_bstr).IsNull()); // copies keep the difference
    EXPECT_FALSE(mvr::Bstr(empty_bstr).IsNull());
    EXPECT_TRUE(mvr::Bstr::Copy(nullptr).IsNull());
}

TEST(Bstr, LayoutIsLengthPrefixedAndTerminated) {
    const auto text = u"a\0b\0c"sv; // embedded NULs are part of the string
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(SysStringByteLen(b), 10u);
    UINT prefix = 0;
    // The prefix counts bytes and leaves out the terminator: 5 characters of 2 bytes each give 10.
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 10u);
    EXPECT_EQ(b[5], u'\0');
    EXPECT_EQ(mvr::BstrView(b), text);
    SysFreeString(b);
}

TEST(Bstr, AllocStringLenWithNullTextIsZeroFilled) {
    BSTR b = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mvr::BstrView(b), u"\0\0\0"sv);
    SysFreeString(b);
}

TEST(Bstr, ByteLengthStringsKeepOddLengths) {
    // Three bytes make one whole character (3 / 2 rounded down). The 5-byte comparison also reads
    // two zero bytes after "abc", so an odd-length string is still terminated.
    BSTR b = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    EXPECT_EQ(SysStringLen(b), 1u);
    EXPECT_EQ(std::memcmp(b, "abc\0\0", 5), 0);
    // The owner's copies keep every byte.
    const mvr::Bstr copy = mvr::Bstr::Copy(b);
    const mvr::Bstr again = copy;
    for (BSTR p : {copy.Get(), again.Get()}) {
        EXPECT_EQ(SysStringByteLen(p), 3u);
        EXPECT_EQ(std::memcmp(p, "abc\0\0", 5), 0);
    }
    SysFreeString(b);
}

TEST(Bstr, ReAllocMayReadFromTheOldString) {
    BSTR b = SysAllocString(u"hello world");
    // The source b + 6 points inside the string being reallocated. Getting "world" shows the text
    // is read before the old block is released.
    ASSERT_TRUE(SysReAllocStringLen(&b, b + 6, 5));
    EXPECT_EQ(mvr::BstrView(b), u"world");
    // A null source with length 0 still yields a non-null, empty string.
    ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 0));
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 0u);
    SysFreeString(b);
    // A null address to reallocate is refused.
    EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(Bstr, OwnerCopiesMovesAndAdopts) {
    mvr::Bstr a(u"x\0y"sv);
    mvr::Bstr b = a;
    // Copying allocates a separate string.
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_EQ(b.View(), u"x\0y"sv);
    mvr::Bstr c = std::move(a);
    // The moved-from owner is left null.
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(c.Str(), u"x\0y"sv);
    BSTR raw = c.Detach();
    EXPECT_TRUE(c.IsNull());
    // Adopt takes the raw pointer without copying, as the equal Get shows.
    mvr::Bstr d = mvr::Bstr::Adopt(raw);
    EXPECT_EQ(d.Get(), raw);
    *d.Put() = SysAllocString(u"new");
    EXPECT_EQ(d.View(), u"new");
    d = b;
    // The length 3 includes the embedded NUL.
    EXPECT_EQ(d.Length(), 3u);
}

} // namespace
