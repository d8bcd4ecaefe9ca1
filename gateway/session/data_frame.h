#pragma once
// The session's data frames: SOH, a 3-character length, the resend flag, the 8-digit
// sequence number, the 4-digit FirmID, the payload and ETX. The length counts from the
// flag to the end of the payload (payload + 13); connection 2 writes it in base 32,
// the others in decimal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr4::server::frame {

inline constexpr char16_t kSoh = 1;
inline constexpr char16_t kEtx = 3;
inline constexpr char16_t kFirstSend = u' ';
inline constexpr char16_t kResent = u'Y';
inline constexpr char16_t kRebuilt = u'1'; // rebuilt from the data log at start-up

inline constexpr std::size_t kFlagPosition = 4;
inline constexpr std::size_t kPayloadPosition = 17;
inline constexpr std::uint32_t kOverhead = 13;                // flag, sequence number, FirmID
inline constexpr std::size_t kFramingChars = 5;               // SOH, three length characters, ETX
inline constexpr std::size_t kShortestOrder = 22;             // the stamp writes up to position 21
inline constexpr std::uint32_t kHighestSequence = 99'999'999; // eight digits

constexpr bool UsesBase32Length(std::uint8_t connection_id) {
    return connection_id == 2;
}
// The largest length the connection's length field can carry.
constexpr std::uint32_t LongestLength(std::uint8_t connection_id) {
    return UsesBase32Length(connection_id) ? 32767 : 999;
}

// The three base-32 digits of `length` ("0"-"9", "A"-"V"); nullopt from 32768 on.
std::optional<std::array<char16_t, 3>> LengthTo32Base(std::uint32_t length);

// The length field for the connection; nullopt when the length does not fit it.
std::optional<std::array<char16_t, 3>> LengthText(std::uint8_t connection_id, std::uint32_t length);

// The whole frame; nullopt when the payload does not fit the length field or the number
// has more than eight digits.
std::optional<std::u16string> Compose(std::uint8_t connection_id, std::u16string_view payload,
                                      std::uint32_t sequence, char16_t flag, std::uint32_t firm_id);

struct Received {
    std::uint32_t length;
    char16_t flag;
    std::uint32_t sequence;
    std::u16string_view payload;
};

enum class Fault {
    none,
    too_short,        // not even the fixed part of a frame
    bad_length_field, // not three digits of the connection's base
    length_too_small, // below the 13 characters of the fixed part
    length_mismatch,  // the frame is not as long as its length field says
    bad_sequence,     // the sequence number is not eight digits
};

// Why a received frame is refused, for the report.
std::u16string_view FaultText(Fault fault);

// Reads a received frame (without the transport's trailing NUL). The payload view points
// into `frame`.
Fault Parse(std::uint8_t connection_id, std::u16string_view frame, Received& out);

// Stamps an order text in place: position 3 '1' unless it holds '2', 4 the server id,
// 5 the user id, 16-21 the first six digits of the sequence number. The text holds at
// least kShortestOrder characters.
void StampOrder(std::u16string& text, char16_t server_id, std::uint8_t user_id,
                std::uint32_t sequence);

} // namespace mvr4::server::frame
