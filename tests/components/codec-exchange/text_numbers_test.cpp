// The small readers and writers every parsed field goes through: trimming, the six-decimal
// numbers, and group sets whose values stay views of what the sink already holds.
#include "codec_fixture.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_sets.h"
#include "components/codec-exchange/text_view.h"
#include "interfaces/message_kinds.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace mvr::xc::testing {
namespace {

// Trimming one character at a time, as the reference the fast trim must match.
std::u16string_view TrimmedSlowly(std::u16string_view text) {
    while (!text.empty() && IsWhite(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsWhite(text.back()))
        text.remove_suffix(1);
    return text;
}

TEST(TrimmedTest, MatchesTrimmingOneCharacterAtATime) {
    // Every text of up to nine characters over blanks, a tab, a NUL and a letter: blank
    // runs of every length and position around the four-at-once steps.
    constexpr char16_t kAlphabet[] = {u' ', u'\t', u'\0', u'x'};
    for (std::size_t length = 0; length <= 9; ++length) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i)
            combinations *= std::size(kAlphabet);
        for (std::size_t n = 0; n < combinations; ++n) {
            std::u16string text;
            for (std::size_t rest = n, i = 0; i < length; ++i, rest /= std::size(kAlphabet))
                text += kAlphabet[rest % std::size(kAlphabet)];
            const std::u16string_view got = Trimmed(text);
            const std::u16string_view expected = TrimmedSlowly(text);
            ASSERT_EQ(A(got), A(expected)) << "text " << n << " of length " << length;
            if (!expected.empty()) {
                ASSERT_EQ(got.data(), expected.data()) << "text " << n << " of length " << length;
            }
        }
    }
}

TEST(TrimmedTest, LongTextsMatchTrimmingOneCharacterAtATime) {
    // Longer texts than the exhaustive walk reaches, mostly blanks, so that long blank
    // runs meet other characters at every offset: a fixed seed keeps a failure
    // reproducible.
    constexpr char16_t kAlphabet[] = {u' ', u' ', u' ', u' ', u'\t', u'\0', u'x', u'\x2020'};
    std::minstd_rand random(20261214);
    for (int round = 0; round < 20000; ++round) {
        std::u16string text(10 + random() % 40, u' ');
        for (char16_t& c : text)
            c = kAlphabet[random() % std::size(kAlphabet)];
        const std::u16string_view got = Trimmed(text);
        const std::u16string_view expected = TrimmedSlowly(text);
        ASSERT_EQ(got.data(), expected.empty() ? got.data() : expected.data()) << "round " << round;
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    }
}

TEST(TrimmedTest, LongBlankPaddingIsPassedOver) {
    const std::u16string text = u"  ORD-0001" + std::u16string(37, u' ');
    EXPECT_EQ(A(Trimmed(text)), "ORD-0001");
    EXPECT_TRUE(Trimmed(std::u16string(40, u' ')).empty());
}

struct SixDecimalsCase {
    std::int64_t value;
    std::int64_t divisor;
    std::string_view expected;
};

constexpr SixDecimalsCase kSixDecimals[] = {
    {0, 1, "0.000000"},
    {1500, 1, "1500.000000"},
    {125000, 10'000, "12.500000"},
    {125001, 10'000, "12.500100"},
    {-5, 100, "-0.050000"},
    {7, 1'000'000, "0.000007"},
    {999'999'999'999, 1, "999999999999.000000"},
    {std::numeric_limits<std::int64_t>::max(), 1, "9223372036854775807.000000"},
    {std::numeric_limits<std::int64_t>::min(), 1, "-9223372036854775808.000000"},
};

TEST(SixDecimalsTest, WritesTheWholePartAndSixDecimalsAfterWhatIsThere) {
    for (const auto& c : kSixDecimals) {
        std::u16string out = u"x=";
        AppendSixDecimals(out, c.value, c.divisor);
        EXPECT_EQ(A(out), "x=" + std::string(c.expected)) << c.value << "/" << c.divisor;
        EXPECT_EQ(A(SixDecimals(c.value, c.divisor)), c.expected);
    }
}

TEST(SixDecimalsTest, DecimalWidensTheDigits) {
    std::u16string out = u"n";
    AppendDecimal(out, -1234567890123);
    EXPECT_EQ(A(out), "n-1234567890123");
}

TEST(WholePartTest, ReadsTheDigitsAfterBlanksAndASign) {
    struct Case {
        std::u16string_view text;
        std::optional<std::int64_t> whole;
    };
    const Case cases[] = {
        {u"1500.000000", 1500},
        {u"  \t42  ", 42},
        {u"-7.5", -7},
        {u"+12", 12},
        {u"12abc", 12},
        {u"0", 0},
        {u"  ", std::nullopt},
        {u"", std::nullopt},
        {u"-", std::nullopt},
        {u"x1", std::nullopt},
        {u" .5", std::nullopt},
        {u"- 1", std::nullopt},
        // Reading stops at the first digit once the number has reached 10^15.
        {u"99999999999999999999", 9'999'999'999'999'999},
        {u"000000000000000000012", 12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WholePart(c.text), c.whole) << A(c.text);
}

// The sink's own values go into a field set as views; values read from a message object
// are copied, so that the buffer they were read into may be reused.
TEST(FieldSetLastingTest, ReadValuesAreCopiedOnlyWhenTheyAreInTheBuffer) {
    const std::u16string text = u"ISIN0001  VENUE";
    FieldSink sink;
    sink.Reset(kinds::EXECUTION_REPORT);
    const MessageFields fields(sink);
    ASSERT_EQ(fields.SetView(Symbol, std::u16string_view(text).substr(0, 8), u"Symbol"), S_OK);

    std::u16string buffer;
    std::u16string_view read;
    ASSERT_EQ(fields.View(Symbol, buffer, read), S_OK);
    EXPECT_TRUE(MessageFields::Lasting(read, buffer));
    EXPECT_FALSE(MessageFields::Lasting(std::u16string_view(), buffer));
    buffer = u"COPY";
    EXPECT_FALSE(MessageFields::Lasting(buffer, buffer));

    FieldSet set;
    set.AddRead(SecurityID, read, std::u16string()).AddRead(SecurityAltID, buffer, buffer);
    set.AddLasting(SecurityIDSource, u"4").AddLasting(SecurityAltIDSource, u"");
    buffer = u"REUSED";
    ASSERT_EQ(set.SetAll(fields), S_OK);

    const auto kept = sink.Fields();
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[1].value.data(), text.data()); // a view of the text, not a copy
    EXPECT_EQ(A(kept[2].value), "COPY");
    EXPECT_EQ(A(kept[3].value), "4");
    EXPECT_TRUE(kept[4].value.empty());
    EXPECT_EQ(kept[4].value.data(), nullptr); // an empty value is kept as Set keeps it
}

} // namespace
} // namespace mvr::xc::testing
