// The text core on its own: reading fields, masking secrets, the scratch string and
// the writer's work areas.
#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/fix_writer.h"
#include "components/codec-fix/scratch_bstr.h"
#include "components/codec-fix/secret_mask.h"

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

TEST(ReadDecimal, ReadsAsTheCLibraryDoesWithoutOverflow) {
    EXPECT_EQ(ReadDecimal(u" +12x"), 12);
    EXPECT_EQ(ReadDecimal(u"-5"), -5);
    EXPECT_EQ(ReadDecimal(u"abc"), 0);
    EXPECT_EQ(ReadDecimal(u"005"), 5);
    EXPECT_GT(ReadDecimal(u"999999999999999999999999"), 0);
}

TEST(MaskSecrets, ReplacesSecretValuesOnly) {
    EXPECT_EQ(MaskSecrets(Wire("35=A|553=me|554=pw|925=new|96=raw|58=ok|")),
              Wire("35=A|553=***|554=***|925=***|96=***|58=ok|"));
    // RawData may hold SOH: its declared length decides where it ends.
    EXPECT_EQ(MaskSecrets(Wire("95=5|96=a|b|c|58=ok|")), Wire("95=5|96=***|58=ok|"));
    // A declared length past the text's end stops at the end.
    EXPECT_EQ(MaskSecrets(Wire("95=99|96=a|b")), Wire("95=99|96=***"));
    // Not fields, or lookalikes of secret tags, stay as they are.
    EXPECT_EQ(MaskSecrets(Wire("x554=pw|5540=v|0554=pw|")), Wire("x554=pw|5540=v|0554=***|"));
    EXPECT_EQ(MaskSecrets(Wire("554=pw")), Wire("554=***"));
    EXPECT_EQ(MaskSecrets(u""), u"");
}

TEST(ScratchBstr, IsAStringTheBstrFunctionsRead) {
    ScratchBstr scratch;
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
