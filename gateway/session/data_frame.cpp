/*
 * Builds and reads the session's data frames and stamps order texts. Compose screens the payload
 * and the number, gets the length field from LengthText (base 32 on connection 2, decimal
 * elsewhere), then appends SOH, length, flag, the eight-digit number, the four-digit FirmID, the
 * payload and ETX. Parse runs its checks in a fixed order, returns the first that fails, and only
 * on success fills Received with a view into the caller's frame.
 */
#include "gateway/session/data_frame.h"

#include "platform/text/format.h"

#include <utility>

namespace mvr4::server::frame {

namespace {

// FaultText searches this table in order; a Fault left out of it reads as "unknown fault".
constexpr std::array<std::pair<Fault, std::u16string_view>, 6> kFaultTexts{{
    {Fault::none, u"well formed"},
    {Fault::too_short, u"Frame shorter than its fixed part"},
    {Fault::bad_length_field, u"Length field is not a number"},
    {Fault::length_too_small, u"Length field below 13"},
    {Fault::length_mismatch, u"Length field does not match the frame"},
    {Fault::bad_sequence, u"Sequence number is not eight digits"},
}};

// Callers pass values below 32: 0-9 give '0'-'9', 10-31 give 'A'-'V'.
constexpr char16_t Base32Digit(std::uint32_t value) {
    return value < 10 ? static_cast<char16_t>(u'0' + value)
                      : static_cast<char16_t>(u'A' + value - 10);
}

// Only upper-case letters count, so 'a' or 'W' give nullopt.
constexpr std::optional<std::uint32_t> Base32Value(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'V') {
        return c - u'A' + 10;
    }
    return std::nullopt;
}

// Empty text yields 0. Parse reads three or eight characters, so the largest results, 32,767 and
// 99,999,999, fit 32 bits.
std::optional<std::uint32_t> ReadDigits(std::u16string_view text, bool base32) {
    std::uint32_t value = 0;
    for (const char16_t c : text) {
        if (base32) {
            const auto digit = Base32Value(c);
            if (!digit) {
                return std::nullopt;
            }
            // Example: "10A" gives (1×32+0)×32+10 = 1034.
            value = value * 32 + *digit;
        } else {
            if (c < u'0' || c > u'9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        }
    }
    return value;
}

} // namespace

std::optional<std::array<char16_t, 3>> LengthTo32Base(std::uint32_t length) {
    // 32768 would need a fourth digit, since 32768/1024 = 32 is no digit. Example: 1034 gives
    // 1034/1024 = 1, (1034/32)%32 = 0 and 1034%32 = 10, so "10A".
    if (length >= 32768) {
        return std::nullopt;
    }
    return std::array<char16_t, 3>{Base32Digit(length / 1024), Base32Digit((length / 32) % 32),
                                   Base32Digit(length % 32)};
}

std::optional<std::array<char16_t, 3>> LengthText(std::uint8_t connection_id,
                                                  std::uint32_t length) {
    // With the decimal bound of 999 each digit below is 0-9; 47 gives "047".
    if (length > LongestLength(connection_id)) {
        return std::nullopt;
    }
    if (UsesBase32Length(connection_id)) {
        return LengthTo32Base(length);
    }
    return std::array<char16_t, 3>{static_cast<char16_t>(u'0' + length / 100),
                                   static_cast<char16_t>(u'0' + (length / 10) % 10),
                                   static_cast<char16_t>(u'0' + length % 10)};
}

std::optional<std::u16string> Compose(std::uint8_t connection_id, std::u16string_view payload,
                                      std::uint32_t sequence, char16_t flag,
                                      std::uint32_t firm_id) {
    // This screens the bare payload; LengthText then checks payload + 13. With a decimal field a
    // payload of 990 passes here, but its length 1003 is refused below.
    if (payload.size() > LongestLength(connection_id) || sequence > kHighestSequence) {
        return std::nullopt;
    }
    const auto length =
        LengthText(connection_id, static_cast<std::uint32_t>(payload.size()) + kOverhead);
    if (!length) {
        return std::nullopt;
    }
    std::u16string frame;
    // The frame is the fixed 17 characters, the payload and ETX, that is the length field's value
    // + 5, the size Parse expects.
    frame.reserve(payload.size() + kPayloadPosition + 1);
    frame.push_back(kSoh);
    frame.append(length->begin(), length->end());
    frame.push_back(flag);
    // The number fills positions 5-12 and FirmID 13-16, so the payload starts at kPayloadPosition.
    mvr::text::FormatTo(frame, u"%08u%04u", sequence, firm_id);
    frame.append(payload);
    frame.push_back(kEtx);
    return frame;
}

std::u16string_view FaultText(Fault fault) {
    for (const auto& [which, text] : kFaultTexts) {
        if (which == fault) {
            return text;
        }
    }
    return u"unknown fault";
}

Fault Parse(std::uint8_t connection_id, std::u16string_view frame, Received& out) {
    // The 17 fixed characters plus ETX are the least a frame can hold.
    if (frame.size() < kPayloadPosition + 1) {
        return Fault::too_short;
    }
    const auto length = ReadDigits(frame.substr(1, 3), UsesBase32Length(connection_id));
    if (!length) {
        return Fault::bad_length_field;
    }
    if (*length < kOverhead) {
        return Fault::length_too_small;
    }
    // Example: a 5-character payload has length 18 and a whole frame of 23 characters.
    if (frame.size() != std::size_t{*length} + kFramingChars) {
        return Fault::length_mismatch;
    }
    const auto sequence = ReadDigits(frame.substr(5, 8), false);
    if (!sequence) {
        return Fault::bad_sequence;
    }
    out.length = *length;
    out.flag = frame[kFlagPosition];
    out.sequence = *sequence;
    // The view lives only as long as the caller's frame buffer.
    out.payload = frame.substr(kPayloadPosition, *length - kOverhead);
    return Fault::none;
}

void StampOrder(std::u16string& text, char16_t server_id, std::uint8_t user_id,
                std::uint32_t sequence) {
    if (text[3] != u'2') {
        text[3] = u'1';
    }
    text[4] = server_id;
    // The user id goes in as a raw character value, not as a digit.
    text[5] = static_cast<char16_t>(user_id);
    // Example: sequence 1234567 formats as seven digits and only "123456" is written at 16-21;
    // shorter numbers are zero-padded to six.
    const std::u16string digits = mvr::text::FormatW(u"%06u", sequence);
    text.replace(16, 6, digits.substr(0, 6));
}

} // namespace mvr4::server::frame
