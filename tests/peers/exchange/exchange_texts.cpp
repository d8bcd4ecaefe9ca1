/*
 * Builds and reads the fixed-width texts of the exchange's wire. These are 31-byte control
 * messages, SOH-headed data frames whose three length digits give the body size less one, and
 * session frames that wrap a payload with a resend flag, a sequence number, a FirmID and ETX.
 * SessionFrame builds on DataFrame, which builds on RawDataFrame. Decimal, Digits and Printable
 * are the number and log helpers the server uses.
 */
#include "tests/peers/exchange/exchange_texts.h"

#include <cstdio>

namespace mvr::peers {

// E.g. sequence 1, code 510 and firm 4444 with no data give "00015104444" and 20 blanks; data past
// 20 characters is cut.
std::string ExchangeControl(int sequence, int code, int firm, std::string_view data) {
    std::string out = Digits(sequence, 4) + Digits(code, 3) + Digits(firm, 4);
    out.append(data.substr(0, 20));
    out.resize(31, ' ');
    return out;
}

int ControlCode(std::string_view frame) {
    if (frame.size() < 7)
        return -1;
    int code = 0;
    for (const char c : frame.substr(4, 3)) {
        if (c < '0' || c > '9')
            return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

std::string RawDataFrame(std::string_view length_digits, std::string_view body) {
    std::string out("\x01");
    out.append(length_digits);
    out.append(body);
    return out;
}

std::string DataFrame(std::string_view body) {
    // A 16-byte body gets the length digits 015.
    return RawDataFrame(Digits(static_cast<long>(body.size()) - 1, 3), body);
}

std::string SessionFrame(std::uint32_t sequence, int firm, std::string_view payload, bool resent) {
    std::string body(1, resent ? 'Y' : ' ');
    body += Digits(sequence, 8) + Digits(firm, 4);
    body.append(payload);
    body.push_back('\x03');
    return DataFrame(body);
}

std::optional<std::uint32_t> Decimal(std::string_view text) {
    // A value of nine digits stays below 4294967295, while ten digits could overflow the 32-bit
    // value.
    if (text.empty() || text.size() > 9) // nine digits always fit
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::string Digits(std::uint32_t value, int width) {
    char out[16];
    // The width is a minimum: a wider value prints in full.
    std::snprintf(out, sizeof out, "%0*u", width, value);
    return out;
}

std::string Printable(std::string_view text, std::size_t shown) {
    std::string out(text.substr(0, shown));
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become '.', so SOH and ETX stay visible without breaking the
        // line.
        if (byte < 0x20 || byte == 0x7f)
            c = '.';
    }
    if (text.size() > shown)
        out += "...";
    return out;
}

} // namespace mvr::peers
