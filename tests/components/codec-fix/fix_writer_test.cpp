// The writer's field text: tags of every width and sign, values of every copy size,
// and a checksum that matches a plain sum over the finished text.
#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/fix_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace mvr::fix {
namespace {

std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

TEST(FixWriterFields, TagsOfEveryWidthAndSign) {
    const long tags[] = {1,
                         7,
                         11,
                         99,
                         100,
                         999,
                         1000,
                         12345,
                         99999,
                         100000,
                         2147483647,
                         -1,
                         -10,
                         -100,
                         LONG_MAX,
                         LONG_MIN,
                         1000000000000000000L,
                         999999999999999999L};
    const std::u16string value(1, u'v');
    for (const long tag : tags) {
        FixWriter writer;
        ASSERT_EQ(writer.Begin(u"D"), WriteStatus::Ok);
        ASSERT_EQ(writer.Add(tag, value).status, WriteStatus::Ok) << tag;
        const std::u16string expected = Ascii(std::to_string(tag)) + u"=v\x01";
        EXPECT_EQ(writer.BodyPart(), expected) << tag;
    }
}

TEST(FixWriterFields, TagsTheWriterPutsAroundTheFieldsAreLeftOut) {
    const std::u16string value(1, u'v');
    for (const long tag : {0L, 8L, 9L, 10L}) {
        FixWriter writer;
        ASSERT_EQ(writer.Begin(u"D"), WriteStatus::Ok);
        const Added added = writer.Add(tag, value);
        EXPECT_EQ(added.problem, tag == 0 ? FieldProblem::NoTag : FieldProblem::FramingTag);
        EXPECT_TRUE(writer.BodyPart().empty()) << tag;
    }
}

// Values are copied and searched for SOH in pieces that depend on their length: an
// SOH anywhere in a value of any length leaves the field out, and nothing of it stays.
TEST(FixWriterFields, SohAnywhereInAValueOfAnyLengthLeavesItOut) {
    for (std::size_t n = 1; n <= 70; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            FixWriter writer;
            ASSERT_EQ(writer.Begin(u"D"), WriteStatus::Ok);
            std::u16string value(n, u'a');
            value[at] = kSoh;
            EXPECT_EQ(writer.Add(58, value).problem, FieldProblem::SohInValue) << n << " " << at;
            ASSERT_EQ(writer.Add(11, std::u16string(1, u'x')).status, WriteStatus::Ok);
            EXPECT_EQ(writer.BodyPart(), u"11=x\x01") << n << " " << at;
        }
    }
}

TEST(FixWriterFields, ValuesOfEveryLengthAreCopiedWhole) {
    FixWriter writer;
    ASSERT_EQ(writer.Begin(u"D"), WriteStatus::Ok);
    std::u16string expected;
    for (std::size_t n = 0; n <= 70; ++n) {
        std::u16string value;
        for (std::size_t i = 0; i < n; ++i)
            value.push_back(static_cast<char16_t>(u'a' + (i + n) % 26));
        ASSERT_EQ(writer.Add(58, value).status, WriteStatus::Ok);
        expected += u"58=" + value + u"\x01";
    }
    EXPECT_EQ(writer.BodyPart(), expected);

    std::size_t length = 0;
    ASSERT_EQ(writer.FinishedLength(u"FIX.4.4", length), WriteStatus::Ok);
    std::u16string text(length, u'\0');
    writer.WriteFinished(u"FIX.4.4", text.data());
    const std::u16string body = u"35=D\x01" + expected;
    const std::u16string lead = u"8=FIX.4.4\x01"
                                u"9=" +
                                Ascii(std::to_string(body.size())) + u"\x01";
    unsigned sum = 0;
    for (const char16_t c : lead + body)
        sum += c;
    const std::string digits = std::to_string(1000 + sum % 256).substr(1);
    EXPECT_EQ(text, lead + body + u"10=" + Ascii(digits) + u"\x01");
}

// The sum goes over the text in pieces that depend on its length: every length gives
// the plain sum, and the copy made on the way is the text.
TEST(FixWriterFields, CheckSumOfEveryLengthIsThePlainSum) {
    for (std::size_t n = 0; n <= 70; ++n) {
        std::u16string text;
        unsigned plain = 0;
        for (std::size_t i = 0; i < n; ++i) {
            text.push_back(static_cast<char16_t>(0x21 + (i * 37 + n) % 0x5E));
            plain += text.back();
        }
        EXPECT_EQ(ComputeCheckSum(text), plain % 256) << n;
        std::u16string copy(n, u'\0');
        EXPECT_EQ(CopySummed(copy.data(), text), plain % 256) << n;
        EXPECT_EQ(copy, text) << n;
    }
}

TEST(FixWriterFields, CheckSumOfWideCharactersKeepsTheLowByte) {
    // Sums past 16 bits: the result is still the sum modulo 256.
    const std::u16string text(1000, u'\xFFFF');
    EXPECT_EQ(ComputeCheckSum(text), (1000u * 0xFFFFu) % 256u);
    EXPECT_EQ(ComputeCheckSum(u""), 0u);
}

} // namespace
} // namespace mvr::fix
