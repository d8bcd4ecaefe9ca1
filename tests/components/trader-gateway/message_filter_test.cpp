/*
 * Tests the message filter in two parts. The first is the grammar that ParseFilterIn turns into a
 * table of venue keys and message codes. The second is PassMessage, which says whether an exchange
 * text is refused, given a FilterIn table that admits and a FilterOut table that excludes. Text
 * builds each exchange text so the venue key sits at the offset its message kind prescribes. The
 * last two tests cover texts with no usable code or key and characters wider than a byte.
 */
#include "components/trader-gateway/message_filter.h"

#include "interfaces/exchange_kind.h"

#include <gtest/gtest.h>

namespace mvr::trader {
namespace {

// An exchange text of `code` whose venue id reads `key`, padded the way the exchange pads.
std::u16string Text(std::u16string_view code, std::u16string_view key) {
    // Pads the code with spaces up to the kind's venue-id offset, writes the key there, then
    // appends twenty '0' characters.
    const int offset = VenueIdOffset(MessageKindFromText(code));
    std::u16string text(code);
    text.resize(static_cast<std::size_t>(offset), u' ');
    text += key;
    text.resize(text.size() + 20, u'0');
    return text;
}

struct GrammarCase {
    std::u16string_view expression;
    bool valid;
};

// Groups "[keys](codes)" may follow each other directly or after one comma, and spaces around
// items are allowed. A trailing comma inside brackets is accepted, but a doubled or lone comma is
// not, nor a leading or trailing comma between groups. Keys are up to four upper-case letters or a
// single "*".
constexpr GrammarCase kGrammar[] = {
    {u"", true},
    {u"   \t ", true},
    {u"[ABCD](TC)", true},
    {u"[ABCD,EFGH](TC,TD),[*](TC)", true},
    {u"[ABCD](TC)[EFGH](TD)", true},
    {u" [ ABCD , EFGH ] ( TC , TD ) ", true},
    {u"[](TC)", true},
    {u"[ABCD]()", true},
    {u"[ABCD,](TC,)", true},
    {u"[*](*)", true},
    {u"[A,AB,ABC](T)", true},
    {u"[abcd](TC)", false},
    {u"[ABCDE](TC)", false},
    {u"[AB1D](TC)", false},
    {u"[ABCD]", false},
    {u"(TC)", false},
    {u"[ABCD](TC", false},
    {u"[ABCD(TC)", false},
    {u"[ABCD](TC),", false},
    {u",[ABCD](TC)", false},
    {u"[ABCD](TC),,[EFGH](TD)", false},
    {u"[ABCD,,EFGH](TC)", false},
    {u"[,](TC)", false},
    {u"[ABCD](TC)]", false},
    {u"[ABCD](TC);", false},
    {u"[**](TC)", false},
};

TEST(MessageFilterGrammar, AcceptsExactlyTheWellFormedExpressions) {
    for (const auto& c : kGrammar) {
        // Seeded with an entry, so the check below proves a failed parse empties the table rather
        // than leaving it as it was.
        FilterTable table{{"OLD", {"XX"}}};
        const HRESULT hr = ParseFilterIn(c.expression, table);
        EXPECT_EQ(hr, c.valid ? S_OK : kBadFilterExpression)
            << std::string(c.expression.begin(), c.expression.end());
        if (!c.valid) {
            EXPECT_TRUE(table.empty()) << "a malformed expression leaves no partial table";
        }
    }
}

TEST(MessageFilterGrammar, AKeyNamedInSeveralGroupsGetsTheUnionOfTheirCodes) {
    FilterTable table;
    ASSERT_EQ(ParseFilterIn(u"[ABCD](TC)[ABCD,EFGH](TD)", table), S_OK);
    // Codes named for the same key in separate groups are merged into one set.
    EXPECT_EQ(table, (FilterTable{{"ABCD", {"TC", "TD"}}, {"EFGH", {"TD"}}}));
}

struct PassCase {
    std::u16string_view filter_in, filter_out;
    std::u16string_view code, key;
    bool refused;
};

// A listed key uses only its own codes, and "*" covers only keys not listed. In FilterOut, keys
// match exactly. An empty FilterIn, or one naming no key, admits everything.
constexpr PassCase kPass[] = {
    {u"[ABCD](TC)", u"", u"TC", u"ABCD", false},
    {u"[ABCD](TC)", u"", u"TD", u"ABCD", true},
    {u"[ABCD](TC)", u"", u"TC", u"WXYZ", true}, // no "*" key
    {u"[*](*)", u"[ABCD](TD)", u"TD", u"ABCD", true},
    {u"[*](*)", u"[ABCD](TD)", u"TD", u"WXYZ", false},
    {u"[*](*)", u"[ABCD](TD)", u"TC", u"ABCD", false},
    {u"[*](*)", u"[ABCD](*)", u"TC", u"ABCD", true},
    {u"", u"[*](TD)", u"TD", u"ABCD", false}, // FilterOut's "*" key is never looked up
    {u"[ABCD](TC)[ABCD](TD)", u"", u"TD", u"ABCD", false},
    {u"[ABCD](TC)[ABCD](TD)", u"", u"TB", u"ABCD", true},
    {u"[ABCD](*)", u"", u"TB", u"ABCD", false},
    {u"[ABCD](TC)[*](TD)", u"", u"TD", u"WXYZ", false},
    {u"[ABCD](TC)[*](TD)", u"", u"TD", u"ABCD", true}, // a listed key does not fall to "*"
    {u"", u"", u"TC", u"ABCD", false},
    {u"[](TC)", u"", u"TD", u"ABCD", false},   // no key named: everything admitted
    {u"[ABC](TC)", u"", u"TC", u"ABC ", true}, // short words never match
    {u"[ABCD](T)", u"", u"TC", u"ABCD", true},
};

TEST(MessageFilterPass, AdmitsByFilterInAndExcludesByFilterOut) {
    for (const auto& c : kPass) {
        FilterTable in, out;
        ASSERT_EQ(ParseFilterIn(c.filter_in, in), S_OK);
        ASSERT_EQ(ParseFilterIn(c.filter_out, out), S_OK);
        const MessageFilter filter(std::move(in), std::move(out));
        // PassMessage returns true when the text is refused, so it is compared with the refused
        // column.
        EXPECT_EQ(filter.PassMessage(Text(c.code, c.key)), c.refused)
            << std::string(c.filter_in.begin(), c.filter_in.end()) << " / "
            << std::string(c.filter_out.begin(), c.filter_out.end()) << " / "
            << std::string(c.code.begin(), c.code.end());
    }
}

TEST(MessageFilterPass, TextsWithoutACodeOrAVenueKeyAlwaysPass) {
    FilterTable in;
    ASSERT_EQ(ParseFilterIn(u"[ABCD](TC)", in), S_OK);
    const MessageFilter filter(std::move(in), {});
    // Texts too short to hold a code, codes of kinds the filter does not cover ("ZZ", "UR"), and a
    // key cut short are all passed even though FilterIn names only ABCD.
    for (const std::u16string_view text :
         {u"", u"T", u"ZZ            ABCD", u"UR            ABCD", u"TC   AB"})
        EXPECT_FALSE(filter.PassMessage(text)) << std::string(text.begin(), text.end());
}

// Only the low byte of each character is compared, so 0x0154 reads as 'T' and 0x4141 as 'A', and
// the text is admitted.
TEST(MessageFilterPass, CharactersCountByTheirLowByte) {
    FilterTable in;
    ASSERT_EQ(ParseFilterIn(u"[ABCD](TC)", in), S_OK);
    const MessageFilter filter(std::move(in), {});
    std::u16string text = Text(u"TC", u"ABCD");
    text[0] = static_cast<char16_t>(0x100 | u'T');
    const auto key = static_cast<std::size_t>(VenueIdOffset(EXCHANGE_KIND_TC));
    text[key] = static_cast<char16_t>(0x4100 | u'A');
    EXPECT_FALSE(filter.PassMessage(text));
}

} // namespace
} // namespace mvr::trader
