#include "tests/peers/exchange/status_texts.h"

namespace mvr::peers {
namespace {

constexpr std::size_t kVenueWidth = 4;
constexpr std::size_t kSymbolWidth = 15;
constexpr std::size_t kSecurityCodeWidth = 12;
constexpr std::size_t kMarketStatusLength = 9;
constexpr std::size_t kSecurityStatusLength = 79;

// `value` cut or padded with blanks to `width`.
std::string Field(std::string_view value, std::size_t width) {
    std::string out(value.substr(0, width));
    out.resize(width, ' ');
    return out;
}

std::string MarketStatus(std::string_view venue) {
    // The main board ("MM") in continuous trading ('C').
    std::string text = "CC" + Field(venue, kVenueWidth) + "MM" + "C";
    text.resize(kMarketStatusLength, ' ');
    return text;
}

std::string SecurityStatus(std::string_view venue, std::string_view symbol,
                           std::string_view timestamp) {
    // Trading ('T') in the continuous phase ('C') of the main market ('M'), with a reference
    // price and no halt.
    std::string text = "CA" + Field(venue, kVenueWidth) + Field(symbol, kSymbolWidth) +
                       Field(symbol, kSecurityCodeWidth) + "T" + "C" + "000125000" +
                       std::string(2 + 12, ' ') + "M" + Field(timestamp, 20);
    text.resize(kSecurityStatusLength, ' ');
    return text;
}

} // namespace

std::vector<std::string> VenueStatusTexts(std::string_view venue,
                                          const std::vector<std::string>& symbols,
                                          std::string_view timestamp) {
    std::vector<std::string> texts{MarketStatus(venue)};
    for (const auto& symbol : symbols)
        texts.push_back(SecurityStatus(venue, symbol, timestamp));
    return texts;
}

} // namespace mvr::peers
