#include "tests/peers/exchange/exchange_texts.h"

#include <cstdio>

namespace mvr::peers {
namespace {

std::string Digits(long value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
    return buffer;
}

} // namespace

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
    return RawDataFrame(Digits(static_cast<long>(body.size()) - 1, 3), body);
}

std::string SessionFrame(std::uint32_t sequence, int firm, std::string_view payload, bool resent) {
    std::string body(1, resent ? 'Y' : ' ');
    body += Digits(sequence, 8) + Digits(firm, 4);
    body.append(payload);
    body.push_back('\x03');
    return DataFrame(body);
}

} // namespace mvr::peers
