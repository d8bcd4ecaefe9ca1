#pragma once
// The exchange's side of the wire: its 31-byte control messages and its data frames.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::peers {

// Control codes the exchange sends.
inline constexpr int kLoginAccepted = 510;
inline constexpr int kLoginRejected = 511;
inline constexpr int kLastReceived = 508;
// Control codes the gateway sends.
inline constexpr int kLastReceivedRequest = 406;
inline constexpr int kLogin = 407;

// 4-digit sequence, 3-digit code, 4-digit FirmID and the data left-aligned in 20 blanks.
std::string ExchangeControl(int sequence, int code, int firm, std::string_view data = {});
// The code of a control text the gateway sent (its characters 5 to 7), -1 when not digits.
int ControlCode(std::string_view frame);

// SOH, three length digits (body size - 1) and the body; no check of the body's size,
// so tests can write any header they like with RawDataFrame.
std::string DataFrame(std::string_view body);
std::string RawDataFrame(std::string_view length_digits, std::string_view body);
// A frame of the session: flag (blank or 'Y'), 8-digit sequence, 4-digit FirmID,
// payload and ETX.
std::string SessionFrame(std::uint32_t sequence, int firm, std::string_view payload,
                         bool resent = false);

// A whole decimal number of digits only (empty, a sign or one that does not fit: nullopt).
std::optional<std::uint32_t> Decimal(std::string_view text);
// `value` in `width` digits, zeros in front.
std::string Digits(std::uint32_t value, int width);
// The text as one output line: control characters shown as '.', texts longer than `shown`
// cut and marked.
std::string Printable(std::string_view text, std::size_t shown = 480);

} // namespace mvr::peers
