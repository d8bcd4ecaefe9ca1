#include "platform/text/convert.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace mvr::text;

TEST(ConvertTest, Utf8RoundTrip) {
    const std::u16string text = u"Gr\u00FC\u00DFe \u20AC \U0001F600 end";
    EXPECT_EQ(ToUtf8(text), "Gr\xC3\xBC\xC3\x9F"
                            "e \xE2\x82\xAC \xF0\x9F\x98\x80 end");
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(ToUtf8(u""), "");
}

struct BadCase {
    std::string utf8;
    std::u16string expected;
};

TEST(ConvertTest, InvalidUtf8BecomesReplacementWithoutEatingNeighbours) {
    const BadCase cases[] = {
        {"a\xC3"
         "b",
         u"a\uFFFDb"}, // lead without its trail
        {"a\x80\x80"
         "b",
         u"a\uFFFDb"}, // stray trail bytes
        {"\xF0\x9F\x98"
         "A",
         u"\uFFFD"
         u"A"},                        // cut-off four-byte sequence
        {"\xC0\xAF", u"\uFFFD"},       // over-long form
        {"\xED\xA0\x80x", u"\uFFFDx"}, // an encoded surrogate
        {"end\xE2", u"end\uFFFD"},     // cut off at the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(FromUtf8(c.utf8), c.expected);
}

TEST(ConvertTest, UnpairedSurrogatesBecomeReplacement) {
    const std::u16string lone_high = {u'a', 0xD800, u'b'};
    const std::u16string lone_low = {0xDC00, u'c'};
    EXPECT_EQ(ToUtf8(lone_high), "a\xEF\xBF\xBD"
                                 "b");
    EXPECT_EQ(ToUtf8(lone_low), "\xEF\xBF\xBD"
                                "c");
}

TEST(ConvertTest, Latin1KeepsLowByteAndWidensEachByte) {
    const std::u16string wide = {u'A', 0x00E9, 0x20AC, 0x0000, 0x01FF};
    const std::string narrow = Narrow(wide);
    ASSERT_EQ(narrow.size(), 5u);
    EXPECT_EQ(narrow, std::string("A\xE9\xAC\0\xFF", 5));
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    const std::u16string widened = Widen(all);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(widened[i], static_cast<char16_t>(i));
    EXPECT_EQ(Narrow(widened), all);
}

} // namespace

TEST(ConvertTest, TryFromUtf8AcceptsOnlyWellFormedUtf8) {
    struct Case {
        std::string utf8;
        std::optional<std::u16string> expected;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", u"caf\u00E9 \u20AC \U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"caf\xE9", std::nullopt},          // Latin-1, not UTF-8
        {"\xC0\xAF", std::nullopt},         // over-long form
        {"\xE0\x80\x80", std::nullopt},     // over-long three-byte form
        {"\xED\xA0\x80", std::nullopt},     // an encoded surrogate
        {"\xF4\x90\x80\x80", std::nullopt}, // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", std::nullopt},
        {"ab\xE2\x82", std::nullopt}, // cut off at the end
        {"\x80", std::nullopt},       // stray trail byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.utf8));
        EXPECT_EQ(TryFromUtf8(c.utf8), c.expected);
    }
}

TEST(ConvertTest, IsWellFormedUtf16RejectsUnpairedSurrogates) {
    struct Case {
        std::u16string text;
        bool wellFormed;
    };
    const Case cases[] = {
        {u"", true},
        {u"abc", true},
        {u"\U0001F600", true},
        {{u'a', 0xD800, 0xDFFF}, true},
        {{u'a', 0xD800}, false},           // high surrogate at the end
        {{0xD800, u'b'}, false},           // high surrogate without its low half
        {{0xDC00, u'c'}, false},           // low surrogate alone
        {{0xD800, 0xD800, 0xDC00}, false}, // two highs in a row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(IsWellFormedUtf16(c.text), c.wellFormed);
    }
}

TEST(ConvertTest, KeepingBytesRoundTripsAnyFileName) {
    struct Case {
        std::string bytes;
        std::u16string wide;
    };
    const Case cases[] = {
        {"/opt/caf\xC3\xA9/x.so", u"/opt/caf\u00E9/x.so"},
        {"/x/\xF0\x9F\x93\xA6", u"/x/\U0001F4E6"},
        {"\xFF\xC3", u"\xDCFF\xDCC3"},           // not UTF-8: one escape per byte
        {"\xE0\x80\x80", u"\xDCE0\xDC80\xDC80"}, // over-long form
        {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"}, // an encoded escape is not one
        {"a\xF0\x9F\x98"
         "b",
         u"a\xDCF0\xDC9F\xDC98"
         u"b"}, // cut-off sequence keeps every byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(FromUtf8KeepingBytes(c.bytes), c.wide);
        EXPECT_EQ(ToUtf8KeepingBytes(c.wide), c.bytes);
    }
}

TEST(ConvertTest, KeepingBytesWritesOtherLoneSurrogatesInFull) {
    // Only 0xDC80..0xDCFF stand for bytes; other lone surrogates keep their three-byte
    // form, and a pair whose low half lies in the escape range is still a pair.
    EXPECT_EQ(ToUtf8KeepingBytes(std::u16string{0xD800, u'a'}), "\xED\xA0\x80"
                                                                "a");
    EXPECT_EQ(ToUtf8KeepingBytes(std::u16string{0xDC7F}), "\xED\xB1\xBF");
    EXPECT_EQ(ToUtf8KeepingBytes(std::u16string{0xD800, 0xDC80}), "\xF0\x90\x82\x80");
}
