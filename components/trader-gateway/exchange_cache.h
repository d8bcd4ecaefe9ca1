#pragma once
// The trader's picture of the exchange, built from the status messages the gateway sends:
// every venue seen, its system and market statuses, and its instruments. An instrument is
// found by its symbol and also by its security code and ISIN once they are known. Status
// messages arrive on notification threads while the host's thread checks orders against
// the picture, so every operation takes the lock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::trader {

struct Instrument {
    std::u16string symbol, isin, code, underlying_symbol, underlying_code, price;
    char16_t market = u'E'; // the StopMarketID of a stop order for the instrument
    char16_t status = u'\0', phase = u'\0';
    bool bond = false;
};

using InstrumentMap = std::map<std::u16string, std::shared_ptr<Instrument>, std::less<>>;

struct Venue {
    char16_t system_status = u'\0';
    // Market id (two characters) and trading session (one), in arrival order.
    std::vector<std::u16string> market_statuses;
    InstrumentMap instruments;
};

// What a venue's statuses say, without its instruments.
struct VenueStatus {
    char16_t system_status = u'\0';
    std::vector<std::u16string> market_statuses;
};

// Finds the instrument of `symbol`, inserting a fresh one when there is none; `inserted`
// says which.
std::shared_ptr<Instrument> CheckAndSetSymbol(InstrumentMap& instruments,
                                              std::u16string_view symbol, bool& inserted);

// Enters `key` (a security code or ISIN) as a further key of `instrument` unless it is
// empty or already a key; true when entered.
bool AddInstrumentKey(InstrumentMap& instruments, const std::shared_ptr<Instrument>& instrument,
                      std::u16string_view key);

class ExchangeCache {
public:
    // Receives the function name and text of what is worth a trace (insertions).
    using TraceSink = std::function<void(std::u16string_view, std::u16string_view)>;

    ExchangeCache() = default;
    explicit ExchangeCache(TraceSink trace) : trace_(std::move(trace)) {}

    // Runs `change` on the venue under the lock, inserting the venue first when it is new.
    void Change(std::u16string_view venue, const std::function<void(Venue&)>& change);

    bool HasVenue(std::u16string_view venue) const;
    std::optional<VenueStatus> FindVenue(std::u16string_view venue) const;
    // A copy of the instrument `key` (symbol, code or ISIN) names at `venue`.
    std::optional<Instrument> FindInstrument(std::u16string_view venue,
                                             std::u16string_view key) const;
    // Waits until `venue` knows the instrument `key` names, or until `deadline`; true when
    // it does.
    bool AwaitInstrument(std::u16string_view venue, std::u16string_view key,
                         std::chrono::steady_clock::time_point deadline) const;
    std::size_t size() const;
    void Clear();

    // Trace of an instrument insertion, for the handlers that insert them under Change.
    void TraceInsert(std::u16string_view symbol) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_; // after every change
    std::map<std::u16string, Venue, std::less<>> venues_;
    TraceSink trace_;
};

} // namespace mvr::trader
