// Prices, quantities, amounts, times, dates and the special-instructions tail, both ways.
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/utc_date.h"
#include "converter_harness.h"

#include <array>

namespace mvr::xc::testing {
namespace {

using namespace std::chrono;

// One row of a format table: the value given to the converter, the result expected, and the field
// text expected, which is checked only when that result is S_OK.
struct Case {
    std::string_view in;
    HRESULT hr;
    std::string_view out;
};

class NumberConverters : public ConverterFixture {};

// Prices are written as nine characters with four implied decimals, zero-padded on the left:
// 12.3456 times 10000 is 123456, written 000123456. 1.23455 gives 12345.5, which the table expects
// rounded up to 12346. A negative price spends the first character on "-" and keeps eight digits,
// so -1.5 becomes -00015000. The range is therefore 99999.9999 down to -9999.9999, and 100000 and
// -10000 are refused. A blank value writes zero.
TEST_F(NumberConverters, PriceFormatsNineCharactersOrRefuses) {
    const Case cases[] = {
        {"12.3456", S_OK, "000123456"},
        {"0", S_OK, "000000000"},
        {"1.23455", S_OK, "000012346"},
        {"-1.5", S_OK, "-00015000"},
        {"99999.9999", S_OK, "999999999"},
        {"-9999.9999", S_OK, "-99999999"},
        {" ", S_OK, "000000000"},
        {"100000", E_INVALIDARG, ""},
        {"-10000", E_INVALIDARG, ""},
        {"12,5", E_INVALIDARG, ""},
        {"abc", E_INVALIDARG, ""},
        {"12.5x", E_INVALIDARG, ""},
        {"1e3", E_INVALIDARG, ""},
        {"999999999999999.9999", E_INVALIDARG, ""},
        {"99999999999999999999999", E_INVALIDARG, ""},
        {"-", E_INVALIDARG, ""},
    };
    // An empty message: price formatting here depends only on the value passed in.
    Consumed message = Build({});
    for (const auto& c : cases) {
        const auto r = FormatWith(Price_FC, c.in, 9, message.Fields());
        EXPECT_EQ(r.hr, c.hr) << c.in;
        // Text is compared only on success, since a refused value has no expected output.
        if (c.hr == S_OK) {
            EXPECT_EQ(r.text, c.out) << c.in;
        }
    }
}

// Reading turns the field back into a decimal with six places, and the scale follows the width:
// nine characters carry four decimals (000123456 is 12.3456), fourteen carry two (00000000012345
// is 123.45). Every case here succeeds. A field that starts with a space, or an empty one, gives
// empty text rather than an error. A text shorter than the width is read as far as it goes, so
// 0001 is 0.0001.
TEST_F(NumberConverters, PriceParsesPricesAndAmounts) {
    struct P {
        std::string_view field;
        int width;
        std::string_view out;
    };
    const P cases[] = {
        {"000123456", 9, "12.345600"},
        {"-00012345", 9, "-1.234500"},
        {"00000000012345", 14, "123.450000"},
        {"000000000", 9, "0.000000"},
        {" 00012345", 9, ""},
        {"0001", 9, "0.000100"}, // the text ends early
        {"", 9, ""},
    };
    Consumed message = Build({});
    for (const auto& c : cases) {
        const auto r = ParseWith(Price_FC, c.field, c.width, message.Fields());
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.text, c.out) << c.field;
    }
}

// Six-decimal prices that fit the nine-character field survive format then parse unchanged,
// including the smallest step 0.0001, both ends of the range and a whole number.
TEST_F(NumberConverters, PricesComeBackThroughBothDirections) {
    Consumed message = Build({});
    for (const std::string_view price :
         {"0.000100", "12.345600", "99999.999900", "-1.500000", "-9999.999900", "4.000000"}) {
        const auto written = FormatWith(Price_FC, price, 9, message.Fields());
        ASSERT_EQ(written.hr, S_OK) << price;
        EXPECT_EQ(ParseWith(Price_FC, written.text, 9, message.Fields()).text, price);
    }
}

// A field of digits only is written straight from its characters; every other field is
// read by its character codes. Both must give what the character codes make, for every
// length up to the field's width, every run of leading zeros, and any character that is no
// digit at every place (codes next to the digits', and codes whose low byte is a digit's).
class DigitFieldReading : public ConverterFixture {
protected:
    // One converter setup; ByCodes uses it to work out the expected value without the converter.
    struct Reading {
        ConverterChain converter;
        int width;
        std::int64_t divisor; // 0: the whole number, no decimals
        bool is_signed;       // a leading "-" makes it negative
    };

    // What the character codes make.
    static std::u16string ByCodes(const Reading& r, std::u16string_view field) {
        // A blank first character makes the whole field empty, as price parsing shows for a
        // leading space.
        if (field.empty() || field[0] == u' ')
            return {};
        // Only signed readings strip a leading "-"; the digits after it are read unsigned and the
        // sign is put back afterwards.
        const bool negative = r.is_signed && field[0] == u'-';
        if (negative)
            field.remove_prefix(1);
        std::int64_t value = DigitsByCode(field);
        if (r.divisor == 0)
            return Decimal(value);
        // A value of zero or below is passed with divisor 1. Otherwise the reading's divisor sets
        // the scale: for example 123456 over 10000 for a nine-character price.
        return SixDecimals(negative ? -value : value, value <= 0 ? 1 : r.divisor);
    }

    // Every field of one reading: digits after a run of zeros, then each odd character
    // put at each place of the full-width field.
    static std::vector<std::u16string> Fields(int width, bool is_signed) {
        // The full field takes width - 3 of these fifteen digits after three zeros, so widths up
        // to 18 fit.
        constexpr std::u16string_view kDigits = u"987654321098765";
        constexpr std::array<char16_t, 8> kOdd = {u'/', u':',      u'?',      u'A',
                                                  u' ', u'\u0130', u'\u1030', u'\uFF10'};
        std::vector<std::u16string> fields;
        // For width 9 these loops give 2+3+...+10 = 54 unsigned fields. Signed readings add a "-"
        // copy of each shorter field, because a sign on a full-width field would push it past the
        // width.
        for (int length = 1; length <= width; ++length) {
            for (int zeros = 0; zeros <= length; ++zeros) {
                std::u16string field(static_cast<std::size_t>(zeros), u'0');
                field += kDigits.substr(0, static_cast<std::size_t>(length - zeros));
                fields.push_back(field);
                if (is_signed && length < width)
                    fields.push_back(u"-" + field);
            }
        }
        // The odd character replaces each place from the second on. Place 0 is left alone because
        // a blank or "-" there has its own meaning in ByCodes. For width 9 this is 8 places times
        // 8 characters, giving 64 more fields.
        const std::u16string full = u"000" + std::u16string(kDigits.substr(0, width - 3));
        for (std::size_t at = 1; at < full.size(); ++at) {
            for (const char16_t odd : kOdd) {
                std::u16string field = full;
                field[at] = odd;
                fields.push_back(field);
            }
        }
        return fields;
    }

    void ExpectAllMatch(const Reading& r, const MessageFields& message) {
        for (const std::u16string& field : Fields(r.width, r.is_signed)) {
            // A full field is followed by more of the text, which must not be read; a
            // shorter one ends the text.
            const std::u16string text = field + u"77";
            const std::u16string_view input = field.size() == static_cast<std::size_t>(r.width)
                                                  ? std::u16string_view(text)
                                                  : std::u16string_view(field);
            std::u16string scratch;
            int width = r.width;
            ParseCall call{ZarixNotUsedTagId, u"Field", input, scratch, width, message};
            // Every generated field, odd characters included, must parse with S_OK; what is
            // checked is that its value equals the one worked out from character codes.
            ASSERT_EQ(r.converter.Parse(call), S_OK);
            EXPECT_EQ(A(call.Value()), A(ByCodes(r, field)))
                << "width " << r.width << ", field " << A(field) << " (codes "
                << static_cast<unsigned>(field.back()) << " last)";
        }
    }
};

// Each reading is checked twice: over a FieldSink with no message below it, and over a plain
// message. Both field stores must agree with the code-based reference. The fourteen-character
// price uses hundredths like the credit limit. The volume uses divisor 1, so it is a whole number
// printed with six decimals.
TEST_F(DigitFieldReading, PricesAmountsAndVolumesGiveWhatTheirCodesMake) {
    const Reading readings[] = {
        {Price_FC, 9, 10'000, true},
        {Price_FC, 14, 100, true},
        {CreditLimit_FC, 14, 100, true},
        {Volume_FC, 12, 1, false},
    };
    FieldSink sink;
    sink.Reset(UNKNOWN_MESSAGE_TYPE);
    Consumed plain = Build({});
    for (const auto& r : readings) {
        ExpectAllMatch(r, MessageFields(sink));
        ExpectAllMatch(r, plain.Fields());
    }
}

TEST_F(DigitFieldReading, WholeVolumesGiveWhatTheirCodesMake) {
    // With volume_as_int set, a volume is read as a whole number with no decimals, so the
    // reference uses divisor 0.
    ProcessFlags().volume_as_int = true;
    FieldSink sink;
    sink.Reset(UNKNOWN_MESSAGE_TYPE);
    ExpectAllMatch({Volume_FC, 12, 0, false}, MessageFields(sink));
}

// Volumes are twelve-digit whole quantities. 100.00 is accepted because its fraction is zero,
// while 100.5, thirteen digits, any sign and any non-digit are refused. A blank or empty value
// writes twelve zeros.
TEST_F(NumberConverters, VolumeFormatsWholeQuantitiesOnly) {
    const Case cases[] = {
        {"100", S_OK, "000000000100"},
        {"100.00", S_OK, "000000000100"},
        {"999999999999", S_OK, "999999999999"},
        {" ", S_OK, "000000000000"},
        {"", S_OK, "000000000000"},
        {"100.5", E_INVALIDARG, ""},
        {"1000000000000", E_INVALIDARG, ""},
        {"-1", E_INVALIDARG, ""},
        {"12,5", E_INVALIDARG, ""},
        {"abc", E_INVALIDARG, ""},
    };
    Consumed message = Build({});
    for (const auto& c : cases) {
        const auto r = FormatWith(Volume_FC, c.in, 12, message.Fields());
        EXPECT_EQ(r.hr, c.hr) << c.in;
        if (c.hr == S_OK) {
            EXPECT_EQ(r.text, c.out) << c.in;
        }
    }
}

// With no value given, the field name passed last decides. DisclosedVolume and AutoDisclosedVolume
// fall back to the message's OrderQty (250 becomes 000000000250), or to zero when there is none. A
// field named Volume writes zero even when OrderQty is present.
TEST_F(NumberConverters, DisclosedVolumeWithoutValueTakesTheOrderQuantity) {
    Consumed with_qty = Build({{OrderQty, "250"}});
    Consumed without = Build({});
    EXPECT_EQ(FormatWith(Volume_FC, std::nullopt, 12, with_qty.Fields(), u"DisclosedVolume").text,
              "000000000250");
    EXPECT_EQ(
        FormatWith(Volume_FC, std::nullopt, 12, with_qty.Fields(), u"AutoDisclosedVolume").text,
        "000000000250");
    EXPECT_EQ(FormatWith(Volume_FC, std::nullopt, 12, without.Fields(), u"DisclosedVolume").text,
              "000000000000");
    EXPECT_EQ(FormatWith(Volume_FC, std::nullopt, 12, with_qty.Fields(), u"Volume").text,
              "000000000000");
}

// By default a volume parses to six decimals (100.000000) and a leading space yields empty text.
// Once volume_as_int is set the number is printed whole, so formatting and then parsing returns
// each quantity exactly as written.
TEST_F(NumberConverters, VolumeParsesByTheWholeNumberSwitch) {
    Consumed message = Build({});
    EXPECT_EQ(ParseWith(Volume_FC, "000000000100", 12, message.Fields()).text, "100.000000");
    EXPECT_EQ(ParseWith(Volume_FC, " 00000000100", 12, message.Fields()).text, "");
    ProcessFlags().volume_as_int = true;
    EXPECT_EQ(ParseWith(Volume_FC, "000000000100", 12, message.Fields()).text, "100");
    for (const std::string_view quantity : {"0", "1", "100", "999999999999"}) {
        const auto written = FormatWith(Volume_FC, quantity, 12, message.Fields());
        EXPECT_EQ(ParseWith(Volume_FC, written.text, 12, message.Fields()).text, quantity);
    }
}

// Fourteen digits with two implied decimals: 12345 reads as 123.45, and a leading space gives
// empty text.
TEST_F(NumberConverters, CreditLimitIsHundredths) {
    Consumed message = Build({});
    EXPECT_EQ(ParseWith(CreditLimit_FC, "00000000012345", 14, message.Fields()).text, "123.450000");
    EXPECT_EQ(ParseWith(CreditLimit_FC, " 0000000012345", 14, message.Fields()).text, "");
}

// Date, hour, minute, second and fraction are joined without "-", ":" or "." and zero-filled on
// the right to 20 characters. A nine-digit fraction gives 23 characters, so a longer value is not
// cut to the width.
TEST_F(NumberConverters, TimestampFormatDropsSeparatorsAndPads) {
    Consumed message = Build({});
    EXPECT_EQ(FormatWith(Timestamp_FC, "20261213-14:05:06.123", 20, message.Fields()).text,
              "20261213140506123000");
    EXPECT_EQ(FormatWith(Timestamp_FC, "20261213-14:05:06.123456789", 20, message.Fields()).text,
              "20261213140506123456789");
}

// The exchange clock reads 2 hours ahead of UTC, or 3 when summer_time is set and the clock's own
// day (set by SetUtcNow) is in the summer period. The date inside the text does not matter: with a
// July clock, 1 March 01:00 still moves back 3 hours to 28 February 22:00. Shifting can cross a
// day, a month or a year. A text that is not a date keeps its characters and only gains the
// separators.
TEST_F(NumberConverters, TimestampParseMovesExchangeTimeToUtc) {
    struct T {
        year_month_day today;
        bool summer;
        std::string_view exchange;
        std::string_view utc;
    };
    const T cases[] = {
        {2026y / January / 15, false, "20260115140506123456", "20260115-12:05:06.123456"},
        {2026y / July / 15, true, "20260715140506123456", "20260715-11:05:06.123456"},
        {2026y / July / 15, false, "20260715140506123456", "20260715-12:05:06.123456"},
        {2026y / January / 15, true, "20260115140506123456", "20260115-12:05:06.123456"},
        // Early hours belong to the day before in UTC.
        {2026y / January / 15, false, "20260115000000000000", "20260114-22:00:00.000000"},
        {2026y / January / 15, false, "20260115015959999999", "20260114-23:59:59.999999"},
        {2026y / January / 15, false, "20260115020000000000", "20260115-00:00:00.000000"},
        {2026y / July / 15, true, "20260715020000000000", "20260714-23:00:00.000000"},
        {2026y / July / 15, true, "20260301010000000000", "20260228-22:00:00.000000"},
        {2026y / July / 15, true, "20260101000000000000", "20251231-21:00:00.000000"},
        // Not a date: passed on as it came.
        {2026y / January / 15, false, "2026011X140506123456", "2026011X-14:05:06.123456"},
        {2026y / January / 15, false, "20261", "20261-::."},
        {2026y / January / 15, false, "                    ", ""},
    };
    Consumed message = Build({});
    for (const auto& c : cases) {
        // Clock and flag are set before each parse, because the shift depends on both.
        SetUtcNow(c.today);
        ProcessFlags().summer_time = c.summer;
        EXPECT_EQ(ParseWith(Timestamp_FC, c.exchange, 20, message.Fields()).text, c.utc)
            << c.exchange;
    }
}

// The shift of one date and hour is remembered between texts: it must follow the offset,
// the day the clock shows, and every character of the date and hour.
TEST_F(NumberConverters, TimestampShiftFollowsTheOffsetAndTheDay) {
    struct T {
        year_month_day today;
        int hour;
        bool summer;
        std::string_view exchange;
        std::string_view utc;
    };
    // The rows run in order and share the remembered shift. 12:00 on 28 March gives 10:00 while
    // the clock shows the 28th, and 09:00 once it shows the 29th with the flag set. The same text
    // without the flag must go back to 10:00. The 12:59:59.999999 row reuses date and hour with
    // other minutes, and the X row must not disturb the row after it. The last two rows shift one
    // text by 2 or 3 hours through the clock's day alone.
    const T cases[] = {
        {2026y / March / 28, 23, true, "20260328120000000001", "20260328-10:00:00.000001"},
        // Summer time begins at midnight of the clock's day.
        {2026y / March / 29, 0, true, "20260328120000000002", "20260328-09:00:00.000002"},
        {2026y / March / 29, 0, false, "20260328120000000003", "20260328-10:00:00.000003"},
        {2026y / March / 29, 0, false, "20260328125959999999", "20260328-10:59:59.999999"},
        {2026y / March / 29, 0, false, "20260329120000000000", "20260329-10:00:00.000000"},
        {2026y / March / 29, 0, false, "20260329130000000000", "20260329-11:00:00.000000"},
        {2026y / March / 29, 0, false, "2026032X130000000000", "2026032X-13:00:00.000000"},
        {2026y / March / 29, 0, false, "20260329130000000000", "20260329-11:00:00.000000"},
        {2026y / October / 25, 0, true, "20261025010000000000", "20261024-23:00:00.000000"},
        {2026y / October / 24, 23, true, "20261025010000000000", "20261024-22:00:00.000000"},
    };
    Consumed message = Build({});
    for (const auto& c : cases) {
        // SetUtcNow takes an hour here, so the clock's day can change between rows while the date
        // and hour in the text stay the same.
        SetUtcNow(c.today, c.hour);
        ProcessFlags().summer_time = c.summer;
        EXPECT_EQ(ParseWith(Timestamp_FC, c.exchange, 20, message.Fields()).text, c.utc)
            << c.exchange << " on " << static_cast<unsigned>(c.today.day()) << " at " << c.hour;
    }
}

// UtcToday gives the clock's date whatever the hour: across a year end, at 1970-01-01 and on a
// leap day.
TEST_F(NumberConverters, TodayFollowsTheClock) {
    const std::pair<year_month_day, int> moments[] = {
        {2026y / December / 31, 23}, {2027y / January / 1, 0}, {2026y / December / 31, 0},
        {2026y / December / 31, 12}, {1970y / January / 1, 0}, {2024y / February / 29, 5},
    };
    for (const auto& [day, hour] : moments) {
        SetUtcNow(day, hour);
        EXPECT_EQ(UtcToday(), day) << static_cast<int>(day.year()) << " at " << hour;
    }
}

// The period runs from the last Sunday of March through the day before the last Sunday of October.
// In 2026 it starts on 29 March and ends on 25 October. In 2027, 24 October is a Sunday but not
// the last one, so summer lasts until 31 October.
TEST_F(NumberConverters, SummerPeriodEndsOnTheLastSundays) {
    const std::pair<year_month_day, bool> days[] = {
        {2026y / March / 28, false},   {2026y / March / 29, true},
        {2026y / April / 1, true},     {2026y / October / 24, true},
        {2026y / October / 25, false}, {2027y / October / 24, true},
        {2027y / October / 30, true},  {2027y / October / 31, false},
        {2026y / November / 1, false}, {2026y / February / 28, false},
    };
    for (const auto& [day, summer] : days)
        EXPECT_EQ(InSummerPeriod(day), summer)
            << static_cast<int>(day.year()) << "-" << static_cast<unsigned>(day.month()) << "-"
            << static_cast<unsigned>(day.day());
}

// An expiration date is eight characters; a shorter value is padded with a space on the right. A
// blank value takes the first eight characters of ExpireTime, or stays eight blanks without it.
// Parsing keeps at most eight characters and passes a shorter text on as it is.
TEST_F(NumberConverters, ExpirationDate) {
    Consumed plain = Build({});
    Consumed with_expire = Build({{ExpireTime, "20261130-12:00:00"}});
    EXPECT_EQ(FormatWith(ExpirationDate_FC, "20261231", 8, plain.Fields()).text, "20261231");
    EXPECT_EQ(FormatWith(ExpirationDate_FC, "2026123", 8, plain.Fields()).text, "2026123 ");
    EXPECT_EQ(FormatWith(ExpirationDate_FC, " ", 8, with_expire.Fields()).text, "20261130");
    EXPECT_EQ(FormatWith(ExpirationDate_FC, " ", 8, plain.Fields()).text, "        ");
    EXPECT_EQ(ParseWith(ExpirationDate_FC, "20261231XYZ", 8, plain.Fields()).text, "20261231");
    EXPECT_EQ(ParseWith(ExpirationDate_FC, "2026", 8, plain.Fields()).text, "2026");
}

// The tail is given width 0 and reports the width it used. Nothing given means width 0 and no
// text; otherwise it writes 120 characters, space-padded or cut. Parsing an empty rest gives width
// 0; otherwise it takes 120 characters and trims blanks at both ends.
TEST_F(NumberConverters, SpecialInstructionsAreAnOptionalTail) {
    Consumed message = Build({});
    const auto none = FormatWith(SpecialInstructions_FC, "", 0, message.Fields());
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.text, "");
    const auto some = FormatWith(SpecialInstructions_FC, "CALL ME", 0, message.Fields());
    EXPECT_EQ(some.width, 120);
    EXPECT_EQ(some.text, "CALL ME" + std::string(113, ' '));
    const auto cut = FormatWith(SpecialInstructions_FC, std::string(130, 'x'), 0, message.Fields());
    EXPECT_EQ(cut.text, std::string(120, 'x'));

    const auto at_end = ParseWith(SpecialInstructions_FC, "", 0, message.Fields());
    EXPECT_EQ(at_end.width, 0);
    EXPECT_EQ(at_end.text, "");
    const auto tail = ParseWith(SpecialInstructions_FC, "  CALL ME   ", 0, message.Fields());
    EXPECT_EQ(tail.width, 120);
    EXPECT_EQ(tail.text, "CALL ME");
}

} // namespace
} // namespace mvr::xc::testing
