#pragma once
// The session's control messages: the texts the gateway composes (an 11-character header
// of control sequence, code and FirmID, then the code's own fields) and the 31-character
// texts the exchange sends (header, then 20 data characters).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvr4::server::ctrl {

// Codes the gateway sends.
inline constexpr int kRetransmit = 405;
inline constexpr int kLastReceived = 406;
inline constexpr int kLogin = 407;
inline constexpr int kLogout = 490;

// Codes the exchange sends.
inline constexpr int kFirstLinkDown = 500;
inline constexpr int kFirstLinkUp = 501;
inline constexpr int kSecondLinkDown = 502;
inline constexpr int kSecondLinkUp = 503;
inline constexpr int kLastReceivedByExchange = 508;
inline constexpr int kRetransmitRequest = 509;
inline constexpr int kLoginAccepted = 510;
inline constexpr int kLoginRejected = 511;
inline constexpr int kLinksReset = 530;
inline constexpr int kInvalidData = 540;
inline constexpr int kControlRangeError = 541;
inline constexpr int kUndefined = 550;
inline constexpr int kInvalidSequence = 570;
inline constexpr int kLoggedOut = 590;

inline constexpr std::size_t kHeaderLength = 11;
inline constexpr std::size_t kReceivedLength = 31;
inline constexpr std::size_t kDataLength = 20;
inline constexpr std::size_t kPasswordLength = 8;
inline constexpr std::uint32_t kHighestControlSequence = 9999;

// The number the next control message carries after `last`: 1 follows 9999.
constexpr std::uint32_t NextControlSequence(std::uint32_t last) {
    return last >= kHighestControlSequence ? 1 : last + 1;
}

std::u16string ComposeLogin(std::uint32_t sequence, std::uint32_t firm_id,
                            std::u16string_view password);
std::u16string ComposeLastReceived(std::uint32_t sequence, std::uint32_t firm_id,
                                   std::uint32_t last_received);
std::u16string ComposeRetransmit(std::uint32_t sequence, std::uint32_t firm_id, std::uint32_t from,
                                 std::uint32_t to);
std::u16string ComposeLogout(std::uint32_t sequence, std::uint32_t firm_id);

// A LOGIN text with its password field turned into '*' (same length): the form that is
// stored, traced and shown to administrators. Other texts come back unchanged.
std::u16string MaskedForRecord(std::u16string_view text);

// `text` with the password field of every LOGIN of this firm and password in it turned into
// '*': for texts a transport hands back (traces, errors) that may quote what it sent.
std::u16string MaskLoginsIn(std::u16string_view text, std::uint32_t firm_id,
                            std::u16string_view password);

// The decimal number in `width` characters from `position`: leading blanks are skipped
// and reading stops at the first other character; what lies beyond the text reads as
// empty, and an empty field reads as 0.
std::uint32_t ReadNumber(std::u16string_view text, std::size_t position, std::size_t width);

struct ReceivedControl {
    std::uint32_t sequence;
    int code;
    std::uint32_t firm_id;
    std::u16string_view data; // up to 20 characters; shorter when the text is
};

ReceivedControl ParseReceived(std::u16string_view text);

} // namespace mvr4::server::ctrl
