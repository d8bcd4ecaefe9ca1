/*
 * Checks the printf-style Format and FormatW against the text Windows writes for the same formats:
 * trace and log prefixes, star widths, a table of integer conversions, a sweep against the C
 * library's snprintf, strings, characters, floating point, pointers and appending. A format known
 * only at run time is checked as it is written, and each mismatch writes a marker of the form
 * <conversion!reason> where the value would go. The static_asserts at the end call CheckFormat
 * directly, which yields nullptr when every argument kind fits its conversion. Narrow and wide
 * formats follow the same rules, with %S taking the string width opposite to the format's.
 */
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

using mvr::text::Format;
using mvr::text::FormatW;

// The system's own formats, with the bytes Windows writes for them.
TEST(FormatTest, TracePrefixOfTheModule) {
    // %8d right-aligns in eight columns and %02d or %03d pad with zeros, so 9 becomes 09 and 12
    // milliseconds becomes 012.
    EXPECT_EQ(Format("[%8d] %02d:%02d:%02d-%03d ", 4242, 9, 5, 7, 12), "[    4242] 09:05:07-012 ");
    // A value wider than its width is not cut: 123456789 takes nine columns under %8d.
    EXPECT_EQ(FormatW(u"[%8d] %02d:%02d:%02d-%03d ", 123456789, 23, 59, 59, 999),
              u"[123456789] 23:59:59-999 ");
}

TEST(FormatTest, TraceLineHeader) {
    // A std::string is accepted for %s here, as well as a C string.
    const std::string label = "DEBUG ";
    // %-10lu left-aligns 1234 in ten columns, leaving six spaces; month 12 stays 12 and day 3
    // becomes 03.
    EXPECT_EQ(Format("%-10lu %s[%04d/%02d/%02d %02d:%02d:%02d.%03d]= ", 1234ul, label, 2026, 12, 3,
                     4, 5, 6, 7),
              "1234       DEBUG [2026/12/03 04:05:06.007]= ");
    // In a wide format %S takes the narrow label.
    EXPECT_EQ(FormatW(u"%-10lu %S[%04d/%02d/%02d %02d:%02d:%02d.%03d]= ", 77u, "TRACE ", 2027, 1,
                      31, 23, 0, 0, 0),
              u"77         TRACE [2027/01/31 23:00:00.000]= ");
}

TEST(FormatTest, StarWidthAndPrecision) {
    // The width comes from the argument before the value, so width 5 with the '0' flag turns 42
    // into 00042.
    EXPECT_EQ(Format("%0*d", 5, 42), "00042");
    // The space flag has no effect on a string; '-' with a star width of 6 pads "ab" on the right
    // with four spaces.
    EXPECT_EQ(Format("%- *s|", 6, "ab"), "ab    |");
    EXPECT_EQ(Format("%*d|", -4, 7), "7   |"); // negative width: left-justified
    EXPECT_EQ(Format("%.*s|", 3, "abcdef"), "abc|");
    EXPECT_EQ(Format("%.*d|", -1, 5), "5|"); // negative precision: none
    EXPECT_EQ(FormatW(u"%- *s|", 5, u"xy"), u"xy   |");
}

TEST(FormatTest, LogsiftLines) {
    // % 2u pads 3 to " 3" and % 10u puts 123 in ten columns; a text longer than its width, such as
    // the 21-character date under % 17s, is written whole.
    EXPECT_EQ(Format("CONID: % 2u, GMSGID: % 10u, USERID: % 2c, DATE: % 17s, MSGDATA: %s\n", 3u,
                     123u, 'A', "31122026 10:00:00:500", "TB..."),
              "CONID:  3, GMSGID:        123, USERID:  A, DATE: 31122026 10:00:00:500, "
              "MSGDATA: TB...\n");
    // In the wide format %s takes a u"" string and %c a char16_t; 12 fills % 2u without padding,
    // and "x" in 21 columns gets twenty spaces before it.
    EXPECT_EQ(FormatW(u"CONID: % 2u, USERID: % 2c, DATETIME: % 21s|", 12u, u'Z', u"x"),
              u"CONID: 12, USERID:  Z, DATETIME:                     x|");
}

// One row of the integer table: a format with one conversion, the value passed as long long, and
// the text expected.
struct IntCase {
    const char* fmt;
    long long value;
    const char* expected;
};

// Names the case in test output.
void PrintTo(const IntCase& c, std::ostream* os) {
    *os << '"' << c.fmt << "\" of " << c.value;
}

class IntegerTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntegerTest, MatchesWindowsWidths) {
    const IntCase& c = GetParam();
    // The table's formats are not literals, so the FormatString is built from a run-time
    // string_view.
    EXPECT_EQ(Format(mvr::text::FormatString<long long>(std::string_view(c.fmt)), c.value),
              c.expected)
        << c.fmt;
}

// Every value passes as long long, so the length modifier decides how many bits are read: %hd of
// 0x18000 keeps the low 16 bits 0x8000, i.e. -32768. Precision turns off the '0' flag (%08.3d pads
// with spaces), '-' beats '0', %.0d of 0 writes nothing, and %5% writes a single % without width.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerTest,
    ::testing::Values(IntCase{"%d", -5, "-5"}, IntCase{"%i", 17, "17"},
                      // 32-bit conversions read the low 32 bits, as the callee would.
                      IntCase{"%d", 0x1'0000'0005LL, "5"}, IntCase{"%u", -1, "4294967295"},
                      IntCase{"%lu", -1, "4294967295"}, IntCase{"%ld", 0xFFFFFFFFLL, "-1"},
                      IntCase{"%x", 0xABCDEF12345LL, "def12345"}, IntCase{"%X", 255, "FF"},
                      IntCase{"%lx", -2, "fffffffe"}, IntCase{"0x%08X", 0x2000'0003, "0x20000003"},
                      IntCase{"%I64u", -1, "18446744073709551615"},
                      IntCase{"%I64d", LLONG_MIN, "-9223372036854775808"},
                      IntCase{"%llu", 12345678901234LL, "12345678901234"},
                      IntCase{"%lld", -42, "-42"}, IntCase{"%hd", 0x18000, "-32768"},
                      IntCase{"%hu", -1, "65535"}, IntCase{"%+d", 5, "+5"}, IntCase{"% d", 5, " 5"},
                      IntCase{"%+u", 5, "5"}, IntCase{"%-6d|", -12, "-12   |"},
                      IntCase{"%06d", -12, "-00012"}, IntCase{"%.4d", 7, "0007"},
                      IntCase{"%08.3d", 7, "     007"}, IntCase{"%#x", 255, "0xff"},
                      IntCase{"%o", 8, "10"}, IntCase{"%.0d", 0, ""}, IntCase{"%5%", 0, "%"},
                      IntCase{"100%%", 0, "100%"}, IntCase{"%-5x|", 171, "ab   |"},
                      IntCase{"%05X", 171, "000AB"}, IntCase{"%5o", 8, "   10"},
                      IntCase{"%010lld", -123, "-000000123"}, IntCase{"%-05d|", 42, "42   |"}));

// The written-out integer path against the C library on the same 32- and 64-bit values.
TEST(FormatTest, IntegersAgreeWithTheCLibrary) {
    // Values at the 32-bit and 64-bit edges, so the narrow conversions must cut and re-sign them.
    const long long values[] = {0,
                                1,
                                -1,
                                7,
                                -42,
                                255,
                                65535,
                                2147483647LL,
                                -2147483647LL - 1,
                                4294967295LL,
                                1234567890123LL,
                                LLONG_MIN,
                                LLONG_MAX};
    // Every flag, width and conversion is combined for each value; the "-0" pair checks that '-'
    // wins over '0'.
    const char* flags[] = {"", "-", "0", "-0"};
    const char* widths[] = {"", "1", "5", "12", "25"};
    const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    for (const long long v : values)
        for (const char* f : flags)
            for (const char* w : widths)
                for (const char c : convs) {
                    // The ll form reads all 64 bits, so snprintf with the same string and the same
                    // long long gives the reference text.
                    const std::string ours = std::string("%") + f + w + "ll" + c;
                    // 64 bytes hold the widest result: 25 columns of width, or the 22 octal digits
                    // of a full 64-bit value.
                    char expected[64];
                    std::snprintf(expected, sizeof expected, ours.c_str(), v);
                    EXPECT_EQ(Format(std::string_view(ours), v), expected) << ours << " " << v;
                    // Without a length modifier the conversion reads 32 bits; the reference gets
                    // the value cut to unsigned and, for d and i, read back as int, e.g.
                    // 4294967295 prints -1 under %d.
                    const std::string narrow = std::string("%") + f + w + c; // 32 bits
                    if (c == 'd' || c == 'i')
                        std::snprintf(expected, sizeof expected, narrow.c_str(),
                                      static_cast<int>(static_cast<unsigned>(v)));
                    else
                        std::snprintf(expected, sizeof expected, narrow.c_str(),
                                      static_cast<unsigned>(v));
                    EXPECT_EQ(Format(std::string_view(narrow), v), expected) << narrow << " " << v;
                }
}

TEST(FormatTest, StringsAndCharacters) {
    const char* null_narrow = nullptr;
    const char16_t* null_wide = nullptr;
    // A null pointer under %s writes (null) in both widths instead of being read.
    EXPECT_EQ(Format("%s", null_narrow), "(null)");
    EXPECT_EQ(FormatW(u"%s", null_wide), u"(null)");
    EXPECT_EQ(Format("[%5s][%-5s][%.2s]", "abc", "abc", "abc"), "[  abc][abc  ][ab]");
    EXPECT_EQ(Format("[%05s]", "ab"), "[000ab]"); // '0' pads texts too
    // %S in a narrow format takes a wide string and writes it narrowed.
    EXPECT_EQ(Format("%S", u"wide"), "wide");
    // %ls and %ws take wide strings and %hs a narrow one, whatever the format's own width.
    EXPECT_EQ(Format("%ls|%hs|%ws", u"a", "b", u"c"), "a|b|c");
    EXPECT_EQ(FormatW(u"%s|%S|%hs|%ls", u"a", "b", "c", u"d"), u"a|b|c|d");
    // %c accepts an int as well as a char, so 65 prints A; %3c pads the character to three
    // columns.
    EXPECT_EQ(Format("%c%c%3c", 'x', 65, 'y'), "xA  y");
    EXPECT_EQ(FormatW(u"%c%C", u'\u20AC', 'e'), u"\u20AC"
                                                u"e");
    // Latin-1 both ways: a narrow byte above 127 is one unit; a wide unit keeps its low byte.
    EXPECT_EQ(FormatW(u"%S", "\xE9"), u"\u00E9");
    EXPECT_EQ(Format("%S", u"\u00E9"), "\xE9");
    const std::u16string owned = u"bstr";
    const std::string_view view = "view";
    // std::u16string and std::string_view are accepted as string arguments.
    EXPECT_EQ(FormatW(u"%s %S", owned, view), u"bstr view");
    char buffer[8] = {'a', 'b', '\0', 'z', 'z', 'z', 'z', 'z'};
    // %s stops at the first NUL of a char array, so the trailing z bytes are never written.
    EXPECT_EQ(Format("%s", buffer), "ab");
}

// A char argument reaches an integer conversion promoted, and char is signed there: a byte
// above 127 prints negative (or as its 32-bit pattern); unsigned char does not. %c and %C
// still write that one byte, in narrow and wide output alike.
TEST(FormatTest, CharArgumentsArePromotedAsSigned) {
    const char high = static_cast<char>(0xC8);
    const signed char minus_one = -1;
    const unsigned char byte = 0xC8;
    // %u of the promoted -56 prints its 32-bit pattern 2^32 - 56 = 4294967240, while %hhd keeps
    // the byte as -56.
    EXPECT_EQ(Format("%d|%u|%x|%hhd", high, high, minus_one, high), "-56|4294967240|ffffffff|-56");
    // unsigned char promotes to 200, so it prints positive and as c8 in hex.
    EXPECT_EQ(Format("%d|%x|%02X", byte, byte, byte), "200|c8|C8");
    EXPECT_EQ(Format("%c|%C", high, high), "\xC8|\xC8");
    // In wide output the byte 0xC8 under %c or %C widens to U+00C8.
    EXPECT_EQ(FormatW(u"%c|%C|%d", high, high, high), u"\u00C8|\u00C8|-56");
}

TEST(FormatTest, FloatingPoint) {
    EXPECT_EQ(Format("%f", 1.5), "1.500000");
    // %-8.1f of 0.25 gives 0.2: 0.25 is exact in binary and the tie rounds to the even digit.
    EXPECT_EQ(Format("%.2f|%8.3f|%-8.1f|", 3.14159, -2.5, 0.25), "3.14|  -2.500|0.2     |");
    EXPECT_EQ(Format("%e", 12345.678), "1.234568e+04");
    EXPECT_EQ(Format("%g", 0.0001), "0.0001");
    // The float is promoted to double, and 2.25 rounds to 2.2 by the same tie rule.
    EXPECT_EQ(FormatW(u"%.1f", 2.25f), u"2.2");
}

TEST(FormatTest, AppendsAndPointers) {
    std::string out = "head:";
    // FormatTo appends to the string it is given instead of replacing it.
    mvr::text::FormatTo(out, "%d", 1);
    EXPECT_EQ(out, "head:1");
    // %p writes sixteen upper-case hex digits, zero-padded, with no 0x prefix.
    EXPECT_EQ(Format("%p", static_cast<void*>(nullptr)), "0000000000000000");
    EXPECT_EQ(Format("%p", reinterpret_cast<void*>(0xABCDEFULL)), "0000000000ABCDEF");
}

// A format known only at run time is checked while it is written.
struct MismatchCase {
    const char* fmt;
    const char* expected;
};

// Names the case in test output.
void PrintTo(const MismatchCase& c, std::ostream* os) {
    *os << '"' << c.fmt << '"';
}

class RuntimeCheckTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(RuntimeCheckTest, WritesAMarkerInstead) {
    const std::string fmt = GetParam().fmt;
    // Every format gets the same three arguments: an integer, a narrow string and a wide string.
    EXPECT_EQ(Format(fmt, 7, "text", u"wide"), GetParam().expected) << fmt;
}

// Text written before a mismatch is kept, and the reason names the kind of argument found there; a
// missing argument and an unknown conversion such as %n, %q or a trailing % have reasons of their
// own. %f refuses the integer, and %*d takes 7 as the width, so the value it finds is the narrow
// string.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeCheckTest,
    ::testing::Values(MismatchCase{"%d %s %S", "7 text wide"}, MismatchCase{"%s", "<%s!integer>"},
                      MismatchCase{"%d %d", "7 <%d!narrow string>"},
                      MismatchCase{"%d %s %s", "7 text <%s!wide string>"},
                      MismatchCase{"%d %s %S %d|", "7 text wide <%d!missing>|"},
                      MismatchCase{"%f", "<%f!integer>"}, MismatchCase{"%n", "<%n!bad conversion>"},
                      MismatchCase{"abc%", "abc<%!bad conversion>"},
                      MismatchCase{"%-5q", "<%-5q!bad conversion>"},
                      MismatchCase{"%*d", "<%*d!narrow string>"}));

TEST(FormatTest, WideMarkers) {
    const std::u16string fmt = u"%S|%s";
    // In a wide format %S wants a narrow string, so the first u"w" gets a marker, and the
    // following %s goes on to write w.
    EXPECT_EQ(FormatW(fmt, u"w", u"w"), u"<%S!wide string>|w");
}

// The compile-time check: these must not compile, so they are only documented here.
//   Format("%d", "text");     // argument type does not match its conversion
//   FormatW(u"%s", "narrow"); // %s takes a wide string in a wide format
//   Format("%d %d", 1);       // too few arguments
static_assert(mvr::text::detail::CheckFormat<char>(
                  "%d %s", std::array{mvr::text::FormatArg::Kind::Signed,
                                      mvr::text::FormatArg::Kind::Narrow}) == nullptr);
// Here a wide string sits under a narrow format's %s, so CheckFormat yields a non-null result.
static_assert(mvr::text::detail::CheckFormat<char>("%d %s",
                                                   std::array{mvr::text::FormatArg::Kind::Signed,
                                                              mvr::text::FormatArg::Kind::Wide}) !=
              nullptr);
// In a char16_t format the roles swap: %s takes Wide and %S takes Narrow.
static_assert(mvr::text::detail::CheckFormat<char16_t>(
                  u"%s %S", std::array{mvr::text::FormatArg::Kind::Wide,
                                       mvr::text::FormatArg::Kind::Narrow}) == nullptr);
// A star width needs an argument of its own, so one Signed argument is too few for %*d.
static_assert(mvr::text::detail::CheckFormat<char>(
                  "%*d", std::array{mvr::text::FormatArg::Kind::Signed}) != nullptr);

} // namespace
