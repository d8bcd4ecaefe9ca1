// Prices, quantities, amounts, exchange times, expiration dates and the optional
// special-instructions tail.
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/text_view.h"
#include "components/codec-exchange/utc_date.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace mvr::xc::conv {

namespace {

constexpr int kPriceWidth = 9;
constexpr int kPriceScale = 4;
constexpr std::int64_t kMaxPrice = 999'999'999;
constexpr std::int64_t kMinPrice = -99'999'999; // the "-" takes one of the nine characters
constexpr std::int64_t kMaxVolume = 999'999'999'999;
constexpr int kVolumeWidth = 12;
constexpr std::size_t kTimestampWidth = 20;
constexpr int kSpecialInstructionsWidth = 120;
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

} // namespace

HRESULT ParsePrice(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    if (StartsBlank(field))
        return S_OK;
    PutDigitField(call.scratch, field, call.width == kPriceWidth ? 10'000 : 100);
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
    const std::int64_t value = DigitsByCode(field);
    call.scratch.clear();
    if (ProcessFlags().volume_as_int.load(std::memory_order_relaxed))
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
    PutDigitField(call.scratch, field, 100);
    return S_OK;
}

HRESULT ParseTimestamp(ParseCall& call) {
    const std::u16string_view time = Field(call.input, static_cast<int>(kTimestampWidth));
    if (Trimmed(time).empty())
        return S_OK;
    int offset = 2;
    if (ProcessFlags().summer_time.load(std::memory_order_relaxed) && InSummerPeriod(UtcToday()))
        offset = 3;
    const auto piece = [&](std::size_t at, std::size_t n) {
        return at < time.size() ? time.substr(at, n) : std::u16string_view();
    };
    Room out;
    // A time that is no valid date and hour is passed on unshifted, as it came.
    if (!PutShiftedDateHour(out, time, offset)) {
        out.Put(piece(0, 8));
        out.Put(u'-');
        out.Put(piece(8, 2));
    }
    out.Put(u':');
    out.Put(piece(10, 2));
    out.Put(u':');
    out.Put(piece(12, 2));
    out.Put(u'.');
    out.Put(piece(14, 6));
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

HRESULT ParseExpirationDate(ParseCall& call) {
    return Copy(call);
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
    call.scratch.assign(Field(call.input, kSpecialInstructionsWidth));
    TrimBlanks(call.scratch);
    return S_OK;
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
