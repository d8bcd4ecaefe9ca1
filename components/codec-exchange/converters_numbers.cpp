// Prices, quantities, amounts, exchange times, expiration dates and the optional
// special-instructions tail.
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/in_line_values.h"
#include "components/codec-exchange/six_decimals.h"
#include "components/codec-exchange/text_view.h"
#include "components/codec-exchange/utc_date.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>

namespace mvr::xc::conv {

namespace {

constexpr int kPriceScale = 4;
constexpr std::int64_t kMaxPrice = 999'999'999;
constexpr std::int64_t kMinPrice = -99'999'999; // the "-" takes one of the nine characters
constexpr std::int64_t kMaxVolume = 999'999'999'999;
constexpr std::size_t kTimestampWidth = 20;
constexpr int kDateWidth = 8;

void AppendZeroPadded(std::u16string& out, std::int64_t value, int width) {
    const bool negative = value < 0;
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, negative ? -value : value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    const std::size_t room = static_cast<std::size_t>(width) - (negative ? 1 : 0);
    if (negative)
        out += u'-';
    if (length < room)
        out.append(room - length, u'0');
    AppendWidened(out, std::string_view(digits, length));
}

std::u16string ZeroPadded(std::int64_t value, int width) {
    std::u16string out;
    AppendZeroPadded(out, value, width);
    return out;
}

using digits::CopyDigits;
using digits::kCreditWidth;
using digits::kMostCodeDigits;
using digits::kPriceWidth;
using digits::kVolumeWidth;

// A field of digits only in units of 10^-kScale, with six decimals, given as the record's
// value: WriteSixDecimals into a room of the value's own. False (nothing given) for any
// other field.
template <std::size_t kScale, std::size_t kWidth>
bool GiveSixDecimals(ParseCall& call, std::u16string_view field, bool negative) {
    ValueRoom<digits::kSixDecimalsRoom> room(call);
    const auto text = digits::WriteSixDecimals<kScale, kWidth>(room.Chars(), field, negative);
    if (!text)
        return false;
    if (!text->in_room)
        SetLasting(call, digits::kZeroSixDecimals);
    else
        room.Give(text->begin, text->end);
    return true;
}

// The exchange's signed digit field, written into `out`: a leading "-" marks a negative
// number.
void PutDigitField(std::u16string& out, std::u16string_view field, std::int64_t divisor) {
    bool negative = false;
    if (!field.empty() && field[0] == u'-') {
        negative = true;
        field.remove_prefix(1);
    }
    std::int64_t value = DigitsByCode(field);
    if (value <= 0)
        divisor = 1;
    if (negative)
        value = -value;
    out.clear();
    AppendSixDecimals(out, value, divisor);
}

int Digit(char16_t c) {
    return c >= u'0' && c <= u'9' ? c - u'0' : -1;
}

// Two digits at `at`; -1 unless both are digits.
int TwoDigits(std::u16string_view text, std::size_t at) {
    const int tens = Digit(CharAt(text, at));
    const int ones = Digit(CharAt(text, at + 1));
    return tens < 0 || ones < 0 ? -1 : tens * 10 + ones;
}

// Characters written into a fixed room, for a converter that assigns its whole value at
// once rather than appending piece by piece.
class Room {
public:
    void Put(char16_t c) {
        if (size_ < chars_.size())
            chars_[size_++] = c;
    }
    void Put(std::u16string_view text) {
        for (const char16_t c : text)
            Put(c);
    }
    // `value` as exactly `digits` digits (0 <= value < 10^digits).
    void PutDigits(unsigned value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            if (size_ + static_cast<std::size_t>(i) < chars_.size())
                chars_[size_ + static_cast<std::size_t>(i)] =
                    static_cast<char16_t>(u'0' + value % 10);
            value /= 10;
        }
        size_ = std::min(chars_.size(), size_ + static_cast<std::size_t>(digits));
    }
    std::u16string_view View() const { return {chars_.data(), size_}; }

private:
    std::array<char16_t, 32> chars_;
    std::size_t size_ = 0;
};

// The exchange time's date and hour moved back by `hours`, across midnight where needed,
// written as "YYYYMMDD-HH"; false (nothing written) when they are no valid date and hour.
bool PutShiftedDateHour(Room& out, std::u16string_view time, int hours) {
    const int century = TwoDigits(time, 0);
    const int year2 = TwoDigits(time, 2);
    const int month = TwoDigits(time, 4);
    const int day = TwoDigits(time, 6);
    const int hour = TwoDigits(time, 8);
    if (century < 0 || year2 < 0 || month < 0 || day < 0 || hour < 0 || hour > 23)
        return false;
    using namespace std::chrono;
    year_month_day date{year(century * 100 + year2), std::chrono::month(unsigned(month)),
                        std::chrono::day(unsigned(day))};
    if (!date.ok())
        return false;
    int shifted = hour - hours;
    if (shifted < 0) {
        shifted += 24;
        date = year_month_day(sys_days(date) - days(1));
    }
    const int year_number = static_cast<int>(date.year());
    if (year_number < 0) { // the day before 1 January of year 0
        out.Put(u'-');
        out.PutDigits(static_cast<unsigned>(-year_number), 3);
    } else {
        out.PutDigits(static_cast<unsigned>(year_number), 4);
    }
    out.PutDigits(unsigned(date.month()), 2);
    out.PutDigits(unsigned(date.day()), 2);
    out.Put(u'-');
    out.PutDigits(static_cast<unsigned>(shifted), 2);
    return true;
}

std::u16string_view Piece(std::u16string_view text, std::size_t at, std::size_t n) {
    return at < text.size() ? text.substr(at, n) : std::u16string_view();
}

// The date and hour part of a UTC time: "YYYYMMDD-HH". A time that is no valid date and
// hour is passed on unshifted, as it came.
void PutDateHour(Room& out, std::u16string_view time, int hours) {
    if (PutShiftedDateHour(out, time, hours))
        return;
    out.Put(Piece(time, 0, 8));
    out.Put(u'-');
    out.Put(Piece(time, 8, 2));
}

// The rest of a UTC time: ":MM:SS.ffffff", as far as the exchange time has them.
void PutClock(Room& out, std::u16string_view time) {
    out.Put(u':');
    out.Put(Piece(time, 10, 2));
    out.Put(u':');
    out.Put(Piece(time, 12, 2));
    out.Put(u'.');
    out.Put(Piece(time, 14, 6));
}

constexpr std::size_t kDateHourWidth = 10;    // "YYYYMMDDHH" of the exchange time
constexpr std::size_t kUtcDateHourWidth = 11; // "YYYYMMDD-HH", shifted or as it came

// The UTC time of a whole exchange time (all kTimestampWidth characters): the same text
// PutDateHour and PutClock write. The shifted date and hour are reused from the thread's
// last time when its date, hour and shift were exactly these: the messages of a session
// mostly share them.
class UtcTime {
public:
    static constexpr std::size_t kWidth = kTimestampWidth + 4;

    // Writes the kWidth characters at `out`.
    static void Write(char16_t* out, std::u16string_view time, int hours) {
        const char16_t* in = time.data();
        std::memcpy(out, DateHour(time, hours), kUtcDateHourWidth * sizeof(char16_t));
        char16_t* at = out + kUtcDateHourWidth;
        *at++ = u':';
        at = std::copy_n(in + 10, 2, at);
        *at++ = u':';
        at = std::copy_n(in + 12, 2, at);
        *at++ = u'.';
        std::copy_n(in + 14, 6, at);
    }

private:
    struct Shift {
        std::array<char16_t, kDateHourWidth> key{};
        int hours = -1; // no shift is by -1 hours: nothing kept yet
        std::array<char16_t, kUtcDateHourWidth> text{};
    };

    static const char16_t* DateHour(std::u16string_view time, int hours) {
        thread_local Shift last;
        if (hours != last.hours ||
            std::memcmp(time.data(), last.key.data(), sizeof last.key) != 0) {
            Room text;
            PutDateHour(text, time, hours); // eleven characters from ten or more
            const std::u16string_view written = text.View();
            std::copy_n(written.begin(), std::min(written.size(), last.text.size()),
                        last.text.begin());
            std::memcpy(last.key.data(), time.data(), sizeof last.key);
            last.hours = hours;
        }
        return last.text.data();
    }
};

// A signed digit field in units of 10^-kScale.
template <std::size_t kScale, std::size_t kWidth>
void GiveAmount(ParseCall& call, std::u16string_view field) {
    static_assert(kScale == 2 || kScale == 4);
    const bool negative = field[0] == u'-';
    if (!GiveSixDecimals<kScale, kWidth>(call, field.substr(negative ? 1 : 0), negative))
        PutDigitField(call.scratch, field, kScale == 4 ? 10'000 : 100);
}

// The hours the exchange's time is ahead of UTC: three in its summer period when the codec
// keeps summer time, else two.
int UtcOffsetNow() {
    if (ProcessFlags().summer_time.load(std::memory_order_relaxed) && InSummerPeriodToday())
        return 3;
    return 2;
}

} // namespace

} // namespace mvr::xc::conv

namespace mvr::xc::in_line {

namespace {

using namespace digits;

// WriteSixDecimals kept in `sink`.
template <std::size_t kScale, std::size_t kWidth>
[[gnu::always_inline]] inline SinkValue KeepSixDecimals(FieldSink& sink, std::u16string_view field,
                                                        bool negative) {
    const auto text =
        WriteSixDecimals<kScale, kWidth>(sink.Room(kSixDecimalsRoom), field, negative);
    if (!text)
        return SinkValue{};
    if (!text->in_room)
        return SinkValue{text->begin, text->end};
    const std::u16string_view kept = sink.Kept(text->begin, text->end);
    return SinkValue{kept.data(), kept.data() + kept.size()};
}

// A blank field: no value.
SinkValue NoValue(std::u16string_view field) {
    return SinkValue{field.data(), field.data()};
}

template <std::size_t kScale, std::size_t kWidth>
[[gnu::always_inline]] inline SinkValue SignedInSink(FieldSink& sink, std::u16string_view field) {
    if (StartsBlank(field))
        return NoValue(field);
    const bool negative = field[0] == u'-';
    return KeepSixDecimals<kScale, kWidth>(sink, field.substr(negative ? 1 : 0), negative);
}

} // namespace

SinkValue Price(FieldSink& sink, std::u16string_view field) {
    return SignedInSink<4, kPriceWidth>(sink, field);
}

SinkValue Hundredths(FieldSink& sink, std::u16string_view field) {
    return SignedInSink<2, kCreditWidth>(sink, field);
}

SinkValue Volume(FieldSink& sink, std::u16string_view field) {
    if (StartsBlank(field))
        return NoValue(field);
    if (ProcessFlags().volume_as_int.load(std::memory_order_relaxed))
        return SinkValue{};
    return KeepSixDecimals<0, kVolumeWidth>(sink, field, false);
}

SinkValue Timestamp(FieldSink& sink, std::u16string_view field) {
    if (field.size() != conv::kTimestampWidth)
        return SinkValue{};
    if (IsWhite(field[0]) && Trimmed(field).empty())
        return NoValue(field);
    char16_t* const chars = sink.Room(conv::UtcTime::kWidth);
    conv::UtcTime::Write(chars, field, conv::UtcOffsetNow());
    const std::u16string_view kept = sink.Kept(chars, chars + conv::UtcTime::kWidth);
    return SinkValue{kept.data(), kept.data() + kept.size()};
}

} // namespace mvr::xc::in_line

namespace mvr::xc::conv {

HRESULT ParsePrice(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    if (StartsBlank(field))
        return S_OK;
    if (call.width == kPriceWidth)
        GiveAmount<4, kPriceWidth>(call, field);
    else
        GiveAmount<2, kCreditWidth>(call, field);
    return S_OK;
}

HRESULT FormatPrice(FormatCall& call) {
    const std::u16string_view value = call.input.value_or(std::u16string_view());
    std::int64_t units = 0;
    if (!Trimmed(value).empty()) {
        const auto scaled = ReadScaled(value, kPriceScale);
        if (!scaled || *scaled > kMaxPrice || *scaled < kMinPrice)
            return E_INVALIDARG;
        units = *scaled;
    }
    return call.out.Put(ZeroPadded(units, kPriceWidth));
}

HRESULT ParseVolume(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    if (StartsBlank(field))
        return S_OK;
    const bool as_int = ProcessFlags().volume_as_int.load(std::memory_order_relaxed);
    if (!as_int && GiveSixDecimals<0, kVolumeWidth>(call, field, false))
        return S_OK;
    if (as_int) {
        std::array<char16_t, kMostCodeDigits> copy;
        if (std::size_t first = 0; CopyDigits(field, copy.data(), first))
            return SetLasting(call, first == field.size() ? u"0" : field.substr(first));
    }
    const std::int64_t value = DigitsByCode(field);
    call.scratch.clear();
    if (as_int)
        AppendDecimal(call.scratch, value);
    else
        AppendSixDecimals(call.scratch, value, 1);
    return S_OK;
}

HRESULT FormatVolume(FormatCall& call) {
    std::u16string value;
    if (call.input) {
        value.assign(*call.input);
    } else if (call.name == u"DisclosedVolume" || call.name == u"AutoDisclosedVolume") {
        if (call.message.Get(OrderQty, value) != S_OK)
            value.clear();
    }
    if (StartsBlank(value))
        return call.out.Put(std::u16string(kVolumeWidth, u'0'));
    // Whole quantities only: any fraction digit but 0 is refused (ReadScaled would
    // round it away).
    const std::u16string_view trimmed = Trimmed(value);
    if (const auto point = trimmed.find(u'.'); point != std::u16string_view::npos) {
        if (trimmed.substr(point + 1).find_first_not_of(u'0') != std::u16string_view::npos)
            return E_INVALIDARG;
    }
    const auto quantity = ReadScaled(value, 0);
    if (!quantity || *quantity < 0 || *quantity > kMaxVolume)
        return E_INVALIDARG;
    return call.out.Put(ZeroPadded(*quantity, kVolumeWidth));
}

HRESULT ParseCreditLimit(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    if (StartsBlank(field))
        return S_OK;
    GiveAmount<2, kCreditWidth>(call, field);
    return S_OK;
}

HRESULT ParseTimestamp(ParseCall& call) {
    const std::u16string_view time = Field(call.input, static_cast<int>(kTimestampWidth));
    // Only a time that starts with white space can be all white space.
    if (time.empty() || (IsWhite(time[0]) && Trimmed(time).empty()))
        return S_OK;
    const int offset = UtcOffsetNow();
    if (time.size() == kTimestampWidth) {
        ValueRoom<UtcTime::kWidth> room(call);
        UtcTime::Write(room.Chars(), time, offset);
        return room.Give(room.Chars(), room.Chars() + UtcTime::kWidth);
    }
    Room out;
    PutDateHour(out, time, offset);
    PutClock(out, time);
    call.scratch.assign(out.View());
    return S_OK;
}

HRESULT FormatTimestamp(FormatCall& call) {
    std::u16string text;
    for (const char16_t c : call.input.value_or(std::u16string_view())) {
        if (c != u'-' && c != u'.' && c != u':')
            text.push_back(c);
    }
    if (text.size() < kTimestampWidth)
        text.append(kTimestampWidth - text.size(), u'0');
    return call.out.Put(text);
}

HRESULT FormatExpirationDate(FormatCall& call) {
    const std::u16string_view value = call.input.value_or(std::u16string_view());
    if (Digit(CharAt(value, 0)) >= 0)
        return call.out.PutLeft(value.substr(0, kDateWidth), kDateWidth);
    std::u16string expire;
    if (call.message.Get(ExpireTime, expire) == S_OK)
        return call.out.PutLeft(std::u16string_view(expire).substr(0, kDateWidth), kDateWidth);
    return call.out.PutLeft(value, call.width);
}

HRESULT ParseSpecialInstructions(ParseCall& call) {
    if (call.input.empty())
        return S_OK; // the fixed part ends the text: no tail
    call.width = kSpecialInstructionsWidth;
    return SetLasting(call, Trimmed(Field(call.input, kSpecialInstructionsWidth)));
}

HRESULT FormatSpecialInstructions(FormatCall& call) {
    const std::u16string_view value = call.input.value_or(std::u16string_view());
    if (value.empty())
        return S_OK;
    call.width = kSpecialInstructionsWidth;
    // The tail is 120 characters: a longer text is cut rather than let grow the message.
    return call.out.PutLeft(value.substr(0, kSpecialInstructionsWidth), kSpecialInstructionsWidth);
}

} // namespace mvr::xc::conv
