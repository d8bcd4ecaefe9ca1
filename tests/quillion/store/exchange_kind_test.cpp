/*
 * Checks the exchange-kind functions against a table kept in this file. The first test maps every
 * pair of byte values to a kind and compares the result with the table, so a code the table lacks
 * shows up as an extra entry. Later tests check the fixed lengths and venue offsets for each kind,
 * how a text is classed by its first two characters, and how the venue id is cut out of a message.
 * A zero kind, length or offset is what the functions give when there is no match.
 */
#include "interfaces/exchange_kind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// One row per two-letter code: the kind, fixed length and venue offset the header should report
// for it.
struct Expected {
    const char* code;
    int kind;
    int fixed_length;
    int venue_offset;
};

// Every message kind the exchange sends, written out independently of the header's own
// table so that a slip in either shows.
constexpr Expected kExpected[] = {
    {"MB", 1, 253, 22},  {"MC", 2, 138, 22},  {"MD", 3, 244, 22}, {"MI", 4, 258, 22},
    {"MF", 6, 177, 22},  {"MX", 7, 356, 22},  {"TB", 8, 327, 22}, {"TC", 9, 217, 22},
    {"TD", 10, 303, 22}, {"TF", 11, 346, 22}, {"TX", 12, 72, 22}, {"TH", 13, 159, 22},
    {"TR", 14, 467, 22}, {"TL", 16, 39, 0},   {"CA", 17, 79, 2},  {"CD", 18, 74, 2},
    {"CC", 19, 9, 2},    {"CB", 20, 7, 2},    {"CH", 21, 177, 3}, {"MS", 24, 53, 22},
    {"TS", 25, 65, 22},  {"TU", 26, 65, 22},  {"CS", 27, 21, 6},  {"MA", 28, 197, 22},
    {"ME", 29, 94, 22},  {"TA", 30, 233, 22}, {"MJ", 31, 74, 22}, {"TJ", 32, 98, 25},
    {"TP", 33, 98, 26},  {"TK", 34, 105, 22}, {"TN", 35, 80, 22}, {"TM", 36, 78, 22},
    {"TO", 37, 93, 0},   {"UR", 39, 0, 0},    {"UU", 40, 0, 0},   {"RI", 41, 0, 0},
    {"RO", 42, 0, 0},    {"SR", 43, 8, 0},
};

TEST(ExchangeKind, EveryBytePairGivesExactlyTheKnownCodes) {
    std::map<std::string, int> expected;
    for (const auto& d : kExpected) {
        expected[d.code] = d.kind;
    }
    // Rows are keyed by code, so a duplicate code in the table would collapse into one entry and
    // fail this count of 38.
    ASSERT_EQ(expected.size(), 38u);
    std::map<std::string, int> found;
    // Covers all 65536 pairs; any pair that yields a non-zero kind is recorded and must match a
    // table row.
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const int kind = MessageKindFromCode(static_cast<char>(a), static_cast<char>(b));
            if (kind != 0) {
                found[std::string{static_cast<char>(a), static_cast<char>(b)}] = kind;
            }
            // A UTF-16 unit counts by its low byte, whatever its high byte.
            ASSERT_EQ(MessageKindFromCode(char16_t(0x5400 | a), char16_t(0x0100 | b)), kind);
        }
    }
    EXPECT_EQ(found, expected);
}

TEST(ExchangeKind, LengthsAndVenueOffsetsFollowTheTable) {
    for (const auto& d : kExpected) {
        SCOPED_TRACE(d.code);
        EXPECT_EQ(FixedMessageLength(d.kind), d.fixed_length);
        EXPECT_EQ(VenueIdOffset(d.kind), d.venue_offset);
    }
    // Numbers no row uses, including negatives and values past the largest kind, must give zero
    // for both.
    for (int unassigned : {0, 5, 15, 22, 23, 38, 44, -1, 1000}) {
        EXPECT_EQ(FixedMessageLength(unassigned), 0) << unassigned;
        EXPECT_EQ(VenueIdOffset(unassigned), 0) << unassigned;
    }
}

TEST(ExchangeKind, TextsAreClassifiedByTheirFirstTwoCharacters) {
    struct Case {
        std::u16string text;
        int kind;
    };
    const Case cases[] = {
        {u"SR", 43},
        {u"SI", 0},
        {u"SO", 0},
        {u"RI", 41},
        {u"RO", 42},
        {u"MB and anything after it", 1},
        {std::u16string(u"M\0B", 3), 0},
        {u"M", 0},
        {u"", 0},
        {u"\x1254"
         u"B",
         8}, // low byte 0x54 is 'T'
        {u"\x0100"
         u"B",
         0},        // non-zero unit whose low byte is 0
        {u"mb", 0}, // codes are upper case
    };
    // Each case goes through the view overload and the null-terminated overload; for u"M\0B" the
    // pointer form stops at the zero unit, so both give zero.
    for (const auto& c : cases) {
        EXPECT_EQ(MessageKindOfText(std::u16string_view(c.text)), c.kind);
        EXPECT_EQ(MessageKindFromText(c.text.c_str()), c.kind);
    }
    EXPECT_EQ(MessageKindOfText(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(MessageKindFromText(static_cast<const char16_t*>(nullptr)), 0);
    EXPECT_EQ(MessageKindOfText("TR rejected"), EXCHANGE_KIND_TR);
    EXPECT_EQ(MessageKindOfText(std::string_view("\xD4"
                                                 "B")),
              0); // 0xD4 is no 'T'
    // These compile only if the functions can run in a constant expression.
    static_assert(MessageKindOfText("CS") == EXCHANGE_KIND_CS);
    static_assert(FixedMessageLength(EXCHANGE_KIND_CH) == 177);
}

TEST(ExchangeKind, VenueIdIsTakenAtTheKindsOffset) {
    // Kind CA has offset 2, so the four characters from index 2 give XETR.
    EXPECT_EQ(ExtractVenueId("CAXETRrest of the message"), "XETR");
    EXPECT_EQ(ExtractVenueId("CH XEUR and more"), "XEUR");
    EXPECT_EQ(ExtractVenueId("CS....X  Y"), "X  Y"); // blanks are kept
    // TJ has offset 25: two code letters plus 23 dots put VNUE at index 25.
    const std::string tj = "TJ" + std::string(23, '.') + "VNUE" + "tail";
    EXPECT_EQ(ExtractVenueId(tj), "VNUE");
    const std::u16string mb = u"MB" + std::u16string(20, u'.') + u"ABCD";
    EXPECT_EQ(ExtractVenueId(mb), u"ABCD");
    // Kinds whose offset is zero, and codes with no kind, give an empty id.
    for (const char* none : {"TL0123456789012345678901234567", "TO0123456789012345678901234",
                             "SR012345", "XX0123456789", "", "C"}) {
        EXPECT_EQ(ExtractVenueId(none), "") << none;
    }
    EXPECT_EQ(ExtractVenueId("CAXET"), ""); // too short: nothing past the text is read
    EXPECT_EQ(ExtractVenueId(static_cast<const char*>(nullptr)), "");
}

} // namespace
