// Order codes: lifetime, condition and price type against TimeInForce, OrdType and
// StopSymbolType; order status; replies to orders of past days; cancel and change
// sources.
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/text_view.h"
#include "components/codec-exchange/utc_date.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

namespace mvr::xc {

using namespace std::string_view_literals;

namespace {

// One row of a format-side table: OrdType, TimeInForce, the exchange's text.
struct LifetimeRow {
    std::u16string_view ord_type;
    std::u16string_view time_in_force;
    std::u16string_view text;
};

// For stop orders the text's middle character is the stop character, written '*' here.
constexpr std::array kLifetime3{
    LifetimeRow{u"1", u"0", u"DNM"}, LifetimeRow{u"1", u"1", u"CNM"},
    LifetimeRow{u"1", u"2", u"DNO"}, LifetimeRow{u"1", u"3", u"DIM"},
    LifetimeRow{u"1", u"4", u"DFM"}, LifetimeRow{u"1", u"6", u"ENM"},
    LifetimeRow{u"3", u"0", u"D*M"}, LifetimeRow{u"3", u"1", u"C*M"},
    LifetimeRow{u"3", u"6", u"E*M"}, LifetimeRow{u"4", u"0", u"D*L"},
    LifetimeRow{u"4", u"1", u"C*L"}, LifetimeRow{u"4", u"6", u"E*L"},
    LifetimeRow{u"7", u"0", u"DNL"}, LifetimeRow{u"7", u"1", u"CNL"},
    LifetimeRow{u"7", u"3", u"DIL"}, LifetimeRow{u"7", u"4", u"DFL"},
    LifetimeRow{u"7", u"6", u"ENL"}, LifetimeRow{u"A", u"0", u"DNC"},
};

constexpr std::array kLifetime2{
    LifetimeRow{u"1", u"0", u"MD"}, LifetimeRow{u"1", u"3", u"MD"}, LifetimeRow{u"1", u"4", u"MD"},
    LifetimeRow{u"1", u"1", u"MC"}, LifetimeRow{u"1", u"2", u"OD"}, LifetimeRow{u"1", u"6", u"ME"},
    LifetimeRow{u"3", u"0", u"MD"}, LifetimeRow{u"3", u"1", u"MC"}, LifetimeRow{u"3", u"6", u"ME"},
    LifetimeRow{u"4", u"0", u"LD"}, LifetimeRow{u"4", u"1", u"LC"}, LifetimeRow{u"4", u"6", u"LE"},
    LifetimeRow{u"7", u"0", u"LD"}, LifetimeRow{u"7", u"3", u"LD"}, LifetimeRow{u"7", u"4", u"LD"},
    LifetimeRow{u"7", u"1", u"LC"}, LifetimeRow{u"7", u"6", u"LE"}, LifetimeRow{u"A", u"0", u"CD"},
};

template <std::size_t N>
std::u16string_view LookUp(const std::array<LifetimeRow, N>& table, std::u16string_view ord_type,
                           std::u16string_view time_in_force, std::u16string_view none) {
    for (const auto& row : table) {
        if (row.ord_type == ord_type && row.time_in_force == time_in_force)
            return row.text;
    }
    return none;
}

// The order's OrdType, "?" when it has none; it may view `buffer`.
std::u16string_view OrdTypeOf(const MessageFields& message, std::u16string& buffer) {
    std::u16string_view ord_type;
    if (message.View(OrdType, buffer, ord_type) != S_OK)
        return u"?";
    return ord_type;
}

std::u16string_view TimeInForceOf(const FormatCall& call) {
    return call.input.value_or(u"0");
}

// Every ASCII character as a one-character text of its own, so that a code is set as a
// view of a constant rather than copied.
constexpr std::array<char16_t, 128> kAsciiChars = [] {
    std::array<char16_t, 128> chars{};
    for (std::size_t i = 0; i < chars.size(); ++i)
        chars[i] = static_cast<char16_t>(i);
    return chars;
}();

// Sets a one-character code unless it is blank. Inlined, so that each field's slot is
// looked up at compile time.
[[gnu::always_inline]] inline HRESULT SetCode(const MessageFields& message, FieldID id,
                                              char16_t code) {
    if (code == u' ')
        return S_OK;
    if (code < kAsciiChars.size())
        return message.SetView(id, std::u16string_view(&kAsciiChars[code], 1), {});
    return message.Set(id, std::u16string_view(&code, 1));
}

HRESULT SetCodes(const MessageFields& message, const LifetimeCodes& codes) {
    if (const HRESULT hr = SetCode(message, StopSymbolType, codes.stop_type); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetCode(message, TimeInForce, codes.time_in_force); FAILED(hr))
        return hr;
    return SetCode(message, OrdType, codes.ord_type);
}

constexpr unsigned DigitValue(char16_t c) {
    return static_cast<unsigned>(c) - u'0'; // above 9 for anything but a digit
}

// As many leading digits as WholePart reads whatever follows them.
constexpr std::size_t kPlainDigitsMax = 15;

// A message quantity as a whole number, as the VolumeAsInt switch reads it. A quantity
// that starts with a digit (as the volume converter leaves it) is read here directly;
// anything else (blanks, a sign, a long run of digits) goes through WholePart. Inlined, so
// that the field's slot is known when compiled.
[[gnu::always_inline]] inline std::optional<std::int64_t>
WholeQuantity(const MessageFields& message, FieldID id, std::u16string& buffer) {
    std::u16string_view text;
    const FieldSink* sink = message.Sink();
    if (const SinkField* field = sink ? sink->Latest(id) : nullptr) {
        if (field->cleared)
            return std::nullopt;
        text = field->value; // not cut at a NUL: the digits end there all the same
    } else if (message.View(id, buffer, text) != S_OK) {
        return std::nullopt;
    }
    if (text.empty() || DigitValue(text[0]) > 9)
        return WholePart(UpToNul(text));
    const std::size_t end = std::min(text.size(), kPlainDigitsMax);
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < end && DigitValue(text[i]) <= 9; ++i)
        value = value * 10 + DigitValue(text[i]);
    if (i == kPlainDigitsMax && i < text.size() && DigitValue(text[i]) <= 9)
        return WholePart(UpToNul(text));
    return value;
}

// A two-character message code as one number (0 for a code of another length), so that
// codes compare as numbers.
constexpr std::uint32_t CodeNumber(std::u16string_view code) {
    return code.size() == 2 ? (std::uint32_t{code[1]} << 16 | code[0]) : 0;
}

// The status "O" (open): partly filled, filled or new, by the quantities.
std::u16string_view OpenStatus(const MessageFields& message) {
    std::u16string buffer;
    std::u16string_view code_text;
    if (message.View(ZarixMsgType, buffer, code_text) != S_OK)
        return u"0"sv;
    const std::uint32_t code = CodeNumber(code_text);
    if (code == CodeNumber(u"TF"sv))
        return u"1"sv;
    const bool accepted = code == CodeNumber(u"TB"sv);
    const FieldID other_id = code == CodeNumber(u"TD"sv) ? OrderQty : LastQty;
    // `code_text` may view `buffer`, which the reads below take over.
    const auto leaves = WholeQuantity(message, LeavesQty, buffer);
    if (!leaves)
        return u"0"sv;
    std::u16string_view status = u"0"sv;
    if (!accepted) {
        const auto other = WholeQuantity(message, other_id, buffer);
        if (other && *leaves >= 1 && *leaves != *other)
            status = u"1"sv;
    }
    if (*leaves == 0)
        status = u"2"sv;
    return status;
}

constexpr std::size_t kDateDigits = 8;

// Four characters in one word, a 16-bit lane each, the first in the lowest lane.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint64_t kLanes = 0x0001'0001'0001'0001;
constexpr std::uint64_t kLaneTops = kLanes * 0x80;

std::uint64_t FourChars(const char16_t* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The four characters of `word` as a number, when all four are digits: the digits are
// checked and added up a word at a time rather than one by one.
[[gnu::always_inline]] inline std::optional<std::uint32_t> FourDigits(std::uint64_t word) {
    if ((word & kLanes * 0xFF80) != 0)
        return std::nullopt; // beyond ASCII; below it, adding to a lane carries into no other
    const bool from_zero = ((word + kLanes * (0x80 - u'0')) & kLaneTops) == kLaneTops;
    const bool to_nine = ((word + kLanes * (0x80 - u'9' - 1)) & kLaneTops) == 0;
    if (!from_zero || !to_nine)
        return std::nullopt;
    const std::uint64_t digits = word - kLanes * u'0';
    // Lane 0 gets the first two digits as a number, lane 2 the last two.
    const std::uint64_t pairs = digits * 10 + (digits >> 16);
    return static_cast<std::uint32_t>((pairs & 0xFFFF) * 100 + ((pairs >> 32) & 0xFFFF));
}

// Whether the eight characters of a date come before today's YYYYMMDD, compared as texts.
bool BeforeToday(std::u16string_view date) {
    const std::uint32_t today = UtcTodayNumber();
    const auto high = FourDigits(FourChars(date.data()));
    const auto low = FourDigits(FourChars(date.data() + 4));
    if (high && low)
        return *high * 10'000 + *low < today; // digits only: as numbers, as the texts compare
    std::array<char16_t, kDateDigits> digits{};
    std::uint32_t rest = today;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, rest /= 10)
        *it = static_cast<char16_t>(u'0' + rest % 10);
    return date < std::u16string_view(digits.data(), digits.size());
}

} // namespace

namespace {

// DecodeOrderLifetime, inlined into the converters that read a lifetime.
[[gnu::always_inline]] inline LifetimeCodes
DecodeLifetime(char16_t lifetime, char16_t condition, char16_t price_type, char16_t stop_type) {
    LifetimeCodes codes;
    codes.stop_type = stop_type;
    char16_t time_in_force = u' ';
    switch (lifetime) {
    case u'C':
        time_in_force = u'1';
        break;
    case u'D':
        time_in_force = u'0';
        break;
    case u'E':
        time_in_force = u'6';
        break;
    default:
        return codes;
    }
    // Limit or market: the first OrdType for "L", the second for "M".
    const auto limit_or_market = [&](char16_t limit, char16_t market, char16_t tif) {
        if (price_type == u'L' || price_type == u'M') {
            codes.ord_type = price_type == u'L' ? limit : market;
            codes.time_in_force = tif;
        }
    };
    switch (condition) {
    case u'D':
        codes.stop_type = u'I';
        limit_or_market(u'4', u'3', time_in_force);
        break;
    case u'S':
        if (codes.stop_type == u' ')
            codes.stop_type = u'S';
        limit_or_market(u'4', u'3', time_in_force);
        break;
    case u'N':
        if (lifetime == u'D' && price_type == u'C') {
            codes.ord_type = u'A';
            codes.time_in_force = u'0';
        } else if (lifetime == u'D' && price_type == u'O') {
            codes.ord_type = u'1';
            codes.time_in_force = u'2';
        } else {
            limit_or_market(u'7', u'1', time_in_force);
        }
        break;
    case u'F':
    case u'I':
        if (lifetime == u'D')
            limit_or_market(u'7', u'1', condition == u'F' ? u'4' : u'3');
        break;
    default:
        break;
    }
    return codes;
}

} // namespace

LifetimeCodes DecodeOrderLifetime(char16_t lifetime, char16_t condition, char16_t price_type,
                                  char16_t stop_type) {
    return DecodeLifetime(lifetime, condition, price_type, stop_type);
}

namespace {

// Whether an order status sets anything: its first character is not blank.
bool GivesOrderStatus(std::u16string_view status) {
    const char16_t first = CharAt(status, 0);
    return first != u' ' && first != u'\0';
}

// OrdStatus by a given order status.
HRESULT SetOrdStatus(std::u16string_view status, const MessageFields& message) {
    const char16_t first = status[0];
    std::u16string_view ord_status;
    switch (first) {
    case u'E':
        if (CharAt(status, 1) == u'P')
            ord_status = u"C"sv;
        break;
    case u'I':
        ord_status = u"I"sv;
        break;
    case u'M':
        ord_status = u"2"sv;
        break;
    case u'N':
        ord_status = u"N"sv;
        break;
    case u'O':
        ord_status = OpenStatus(message);
        break;
    case u'X':
        ord_status = u"4"sv;
        break;
    default:
        break;
    }
    return ord_status.empty() ? S_OK : message.SetView(OrdStatus, ord_status, {});
}

} // namespace

HRESULT ApplyOrderStatus(std::u16string_view status, const MessageFields& message,
                         std::u16string& own) {
    if (!GivesOrderStatus(status))
        return S_OK;
    own.assign(1, status[0]);
    return SetOrdStatus(status, message);
}

namespace conv {

HRESULT FormatOrderLifetime(FormatCall& call) {
    std::u16string stop;
    const bool has_stop = call.message.Get(StopSymbolType, stop) == S_OK;
    char16_t stop_type = has_stop ? CharAt(stop, 0) : u' ';
    std::u16string buffer;
    const std::u16string_view ord_type = OrdTypeOf(call.message, buffer);
    if (stop_type == u' ' && (ord_type == u"3" || ord_type == u"4"))
        stop_type = u'S';
    std::u16string text(LookUp(kLifetime3, ord_type, TimeInForceOf(call), u"???"));
    if (text[1] == u'*')
        text[1] = stop_type == u'I' ? u'D' : u'S';
    return call.out.Put(text);
}

HRESULT ParseOrderLifetime(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    return SetCodes(call.message,
                    DecodeLifetime(CharAt(field, 0), CharAt(field, 1), CharAt(field, 2), u' '));
}

HRESULT FormatPriceTypeLifetime(FormatCall& call) {
    std::u16string buffer;
    return call.out.Put(
        LookUp(kLifetime2, OrdTypeOf(call.message, buffer), TimeInForceOf(call), u"??"));
}

HRESULT ParsePriceTypeLifetime(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    const char16_t price_type = CharAt(field, 0);
    const char16_t lifetime = CharAt(field, 1);
    std::u16string buffer;
    std::u16string_view special;
    char16_t condition = u' ';
    // The condition comes from the special conditions read earlier in the same text.
    if (call.message.View(SpecialConditions, buffer, special) == S_OK && !special.empty() &&
        u"DFINS"sv.find(special[0]) != std::u16string_view::npos)
        condition = special[0];

    if (condition != u' ')
        return SetCodes(call.message, DecodeLifetime(lifetime, condition, price_type, u'S'));

    LifetimeCodes codes;
    bool read_lifetime = true;
    switch (price_type) {
    case u'C':
        codes.ord_type = u'A';
        codes.time_in_force = u'0';
        break;
    case u'L':
        codes.ord_type = u'7';
        break;
    case u'M':
        codes.ord_type = u'1';
        break;
    case u'O':
        codes.ord_type = u'7';
        codes.time_in_force = u'2';
        read_lifetime = false;
        break;
    default:
        break;
    }
    if (read_lifetime) {
        if (lifetime == u'C')
            codes.time_in_force = u'1';
        else if (lifetime == u'D')
            codes.time_in_force = u'0';
        else if (lifetime == u'E')
            codes.time_in_force = u'6';
    }
    if (const HRESULT hr = SetCode(call.message, TimeInForce, codes.time_in_force); FAILED(hr))
        return hr;
    return SetCode(call.message, OrdType, codes.ord_type);
}

HRESULT ParseOrderStatus(ParseCall& call) {
    const std::u16string_view status = Field(call.input, call.width);
    if (!GivesOrderStatus(status))
        return S_OK;
    SetLasting(call, status.substr(0, 1));
    return SetOrdStatus(status, call.message);
}

HRESULT ParseOrderNumberDate(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    SetLasting(call, field);
    constexpr std::size_t kDateAt = 8;
    constexpr std::size_t kDateLength = 8;
    if (field.size() < kDateAt + kDateLength)
        return S_OK;
    if (!BeforeToday(field.substr(kDateAt, kDateLength)))
        return S_OK;
    // The order number takes the place of the ExecID an earlier record set (the member
    // sequence number of a TB): one ExecID reaches the client.
    if (call.message.Has(ExecID)) {
        if (const HRESULT hr = call.message.Clear(ExecID); FAILED(hr))
            return hr;
    }
    if (const HRESULT hr = call.message.SetView(ExecID, field, {}); FAILED(hr))
        return hr;
    return call.message.SetView(ZarixPastDayReply, u"Y"sv, {});
}

namespace {

// A blank or "R" source: a restatement, whose reason says who restated the order.
HRESULT Restated(ParseCall& call, char16_t source) {
    if (const HRESULT hr = call.message.SetView(ExecType, u"D"sv, {}); FAILED(hr))
        return hr;
    std::u16string buffer;
    std::u16string_view past_day;
    std::u16string_view reason = u"4"sv;
    if (source == u'R')
        reason = u"2"sv;
    else if (call.message.View(ZarixPastDayReply, buffer, past_day) == S_OK &&
             CharAt(past_day, 0) == u'Y')
        reason = u"1"sv;
    return call.message.SetView(ExecRestatementReason, reason, {});
}

} // namespace

HRESULT ParseCancelSource(ParseCall& call) {
    SetLasting(call, Field(call.input, call.width)); // the source itself is kept as it stands
    const char16_t source = CharAt(call.input, 0);
    if (source == u' ' || source == u'R')
        return Restated(call, source);
    std::u16string buffer;
    std::u16string_view status;
    const HRESULT hr = call.message.View(OrderStatus, buffer, status);
    if (hr != S_OK)
        return hr;
    const char16_t first = CharAt(status, 0);
    std::u16string_view exec_type = u"4"sv; // cancelled
    if (first == u'I')
        exec_type = u"9"sv;
    else if (first == u'O')
        exec_type = u"5"sv;
    return call.message.SetView(ExecType, exec_type, {});
}

HRESULT ParseChangedSource(ParseCall& call) {
    SetLasting(call, Field(call.input, call.width)); // the source itself is kept as it stands
    const char16_t source = CharAt(call.input, 0);
    if (source == u' ' || source == u'R')
        return Restated(call, source);
    return call.message.SetView(ExecType, u"5"sv, {});
}

} // namespace conv

} // namespace mvr::xc
