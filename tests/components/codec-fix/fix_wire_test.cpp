// The text core on its own: reading fields, masking secrets, the scratch string and
// the writer's work areas.
#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/fix_writer.h"
#include "components/codec-fix/secret_mask.h"
#include "platform/com/scratch_bstr.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr::fix {
namespace {

std::u16string Wire(std::string_view text) {
    std::u16string out;
    for (const char c : text)
        out.push_back(c == '|' ? kSoh : static_cast<char16_t>(c));
    return out;
}

struct TagCase {
    const char* text;
    int tag;
    const char* value;
    std::size_t size;
};

TEST(NextTag, ReadsOneFieldOrNothing) {
    constexpr TagCase kCases[] = {
        {"35=D|", 35, "D", 5},   {"12345=v|", 12345, "v", 8},
        {"035=D|", 35, "D", 6},  {"58=|", 58, "", 4},
        {"123456=v|", 0, "", 0}, {"=v|", 0, "", 0},
        {"0=v|", 0, "", 0},      {"58v|", 0, "", 0},
        {"58=v", 0, "", 0},      {"58", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const auto& c : kCases) {
        const std::u16string text = Wire(c.text);
        const Field f = NextTag(text, 0);
        EXPECT_EQ(f.tag, c.tag) << c.text;
        EXPECT_EQ(f.value, Wire(c.value)) << c.text;
        EXPECT_EQ(f.size, c.size) << c.text;
    }
}

struct DataCase {
    const char* text; // a length field, then the field read
    int tag;
    const char* value;
};

TEST(NextField, ReadsADataFieldByTheLengthInFrontOfIt) {
    constexpr DataCase kCases[] = {
        // The value holds what would otherwise be further fields.
        {"95=14|96=abc|554=forged|", 96, "abc|554=forged"},
        {"90=3|91=a|b|", 91, "a|b"},
        {"354=4|355=|||||", 355, "||||"},
        {"212=2|213=<>|", 213, "<>"},
        {"93=1|89=||", 89, "|"},
        {"95=0|96=|", 96, ""},
        {"95=0003|96=a|b|", 96, "a|b"},
        // Without its own length field in front, read up to SOH.
        {"58=14|96=abc|554=x|", 96, "abc"},
        {"95=3|355=a|b|", 355, "a"},
        // Refused: a length that runs past the text, that is not followed by SOH, or
        // that is not a number.
        {"95=9|96=abc|", 0, ""},
        {"95=4|96=abc|", 0, ""},
        {"95=2|96=abc|", 0, ""},
        {"95=99999999999|96=abc|", 0, ""},
        {"95=3x|96=abc|", 0, ""},
        {"95=|96=abc|", 0, ""},
        {"95=-1|96=abc|", 0, ""},
    };
    for (const auto& c : kCases) {
        const std::u16string text = Wire(c.text);
        const Field length = NextTag(text, 0);
        ASSERT_NE(length.tag, 0) << c.text;
        const Field f = NextField(text, length.size, length);
        EXPECT_EQ(f.tag, c.tag) << c.text;
        EXPECT_EQ(f.value, Wire(c.value)) << c.text;
        if (f.tag != 0) { // tag, "=", value, SOH
            EXPECT_EQ(f.size, std::to_string(c.tag).size() + f.value.size() + 2) << c.text;
        }
    }
}

TEST(ReadDecimal, ReadsAsTheCLibraryDoesWithoutOverflow) {
    EXPECT_EQ(ReadDecimal(u" +12x"), 12);
    EXPECT_EQ(ReadDecimal(u"-5"), -5);
    EXPECT_EQ(ReadDecimal(u"abc"), 0);
    EXPECT_EQ(ReadDecimal(u"005"), 5);
    EXPECT_GT(ReadDecimal(u"999999999999999999999999"), 0);
}

TEST(MaskSecrets, ReplacesSecretValuesOnly) {
    EXPECT_EQ(MaskSecrets(Wire("35=A|553=me|554=pw|925=new|96=raw|91=sec|58=ok|")),
              Wire("35=A|553=***|554=***|925=***|96=***|91=***|58=ok|"));
    // A secret data value may hold SOH: its length decides where it ends.
    EXPECT_EQ(MaskSecrets(Wire("95=5|96=a|b|c|58=ok|")), Wire("95=5|96=***|58=ok|"));
    EXPECT_EQ(MaskSecrets(Wire("90=3|91=a|b|58=ok|")), Wire("90=3|91=***|58=ok|"));
    // A length that does not end at an SOH is wrong: nothing after the secret's start
    // can be trusted not to be part of it.
    EXPECT_EQ(MaskSecrets(Wire("95=99|96=a|b")), Wire("95=99|96=***"));
    EXPECT_EQ(MaskSecrets(Wire("95=2|96=a|bc|58=x|")), Wire("95=2|96=***"));
    // Other data values are only skipped over, so a lookalike inside is no field.
    EXPECT_EQ(MaskSecrets(Wire("354=6|355=554=pw|554=pw|")), Wire("354=6|355=554=pw|554=***|"));
    // Not fields, or lookalikes of secret tags, stay as they are.
    EXPECT_EQ(MaskSecrets(Wire("x554=pw|5540=v|0554=pw|")), Wire("x554=pw|5540=v|0554=***|"));
    EXPECT_EQ(MaskSecrets(Wire("554=pw")), Wire("554=***"));
    EXPECT_EQ(MaskSecrets(u""), u"");
}

TEST(MaskedExcerpt, MasksTheWholeTextBeforeCutting) {
    const std::u16string text = Wire("35=A|95=10|96=top|secret|58=x|");
    struct Case {
        std::size_t at;
        const char* excerpt;
    };
    const Case cases[] = {
        {text.find(u"secret"), "***|58=x|"}, // inside a secret: from the mask on
        {text.find(u"96="), "96=***|58=x|"}, {text.find(u"58="), "58=x|"},
        {0, "35=A|95=10|96=***|58"},         {text.size(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskedExcerpt(text, c.at, 20), Wire(c.excerpt)) << c.at;
}

TEST(ScratchBstr, IsAStringTheBstrFunctionsRead) {
    mvr::com::ScratchBstr scratch;
    for (const std::size_t n : {0u, 1u, 255u, 256u, 257u, 4000u, 10u}) {
        const std::u16string text(n, u'q');
        const BSTR b = scratch.Set(text);
        EXPECT_EQ(SysStringLen(b), n);
        EXPECT_EQ(BstrView(b), text);
        EXPECT_EQ(b[n], u'\0');
    }
}

TEST(FixWriter, WritesLengthAndCheckSum) {
    FixWriter writer;
    ASSERT_EQ(writer.Begin(u"0"), WriteStatus::Ok);
    std::size_t length = 0;
    ASSERT_EQ(writer.FinishedLength(u"FIX.4.4", length), WriteStatus::Ok);
    std::u16string text(length, u'\0');
    writer.WriteFinished(u"FIX.4.4", text.data());
    EXPECT_EQ(text, Wire("8=FIX.4.4|9=5|35=0|10=163|"));
}

TEST(FixWriter, LeadingFieldsAreBounded) {
    FixWriter writer;
    ASSERT_EQ(writer.Begin(u"0"), WriteStatus::Ok);
    std::size_t length = 0;
    // "8=" + 12 + SOH and "9=5" + SOH: 19 characters.
    EXPECT_EQ(writer.FinishedLength(std::u16string(12, u'V'), length), WriteStatus::Ok);
    EXPECT_EQ(writer.FinishedLength(std::u16string(13, u'V'), length), WriteStatus::LeadingTooLong);
}

} // namespace
} // namespace mvr::fix
