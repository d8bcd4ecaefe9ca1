#include "platform/text/convert.h"

#include <gtest/gtest.h>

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
