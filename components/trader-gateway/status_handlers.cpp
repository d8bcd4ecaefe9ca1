/*
 * Applies exchange status messages to an ExchangeCache. StatusHandlerFor maps a two-character
 * gateway text beginning with 'C' to a named handler. Each handler reads fields of an ISMessage by
 * numeric tag and returns an empty Correction on success. When a field it needs is absent, it
 * returns a Correction naming that field instead. The fields are checked before the cache is
 * touched, so a refused message changes nothing. Per-instrument handlers change the cache through
 * ChangeInstrument or EnterInstrument, which find or create the instrument by symbol inside the
 * venue's change callback and add its SecurityCode as a further key.
 */
#include "components/trader-gateway/status_handlers.h"

#include "components/trader-gateway/field_access.h"

#include <array>
#include <initializer_list>

namespace mvr::trader {
namespace {

// Field tags passed to ReadField.
enum Tag : std::uint32_t {
    kSecurityExchange = 207,
    kTradingSessionId = 336,
    kMarketId = 5502,
    kSystemStatus = 5504,
    kPhaseId = 5511,
    kSecurityStatus = 5522,
    kSecurityPrice = 5530,
    kZarixVenueId = 10015,
    kSecurityCode = 10021,
    kSecurityIsin = 10028,
    kUnderlyingSymbol = 10034,
    kUnderlyingCode = 10035,
    kSecuritySymbol = 10038,
};

constexpr std::u16string_view kSymbolError = u"ISMessage::GetValueByID(ZarixSecuritySymbol) error.";
constexpr std::u16string_view kVenueError = u"ISMessage::GetValueByID(ZarixVenueID) error.";

// Refusals default to S_FALSE; only MVRSecurityInfo's missing-venue refusal passes E_FAIL.
Correction Missing(std::u16string_view text, HRESULT code = S_FALSE) {
    return {code, std::u16string(text)};
}

// The value of the first of `tags` the message holds.
std::optional<std::u16string> FirstOf(ISMessage* message,
                                      std::initializer_list<std::uint32_t> tags) {
    // Tags are tried in the order given, so the caller picks precedence. MVRMarketStatus and
    // MVRBondsInfo prefer SecurityExchange, while MVRSecurityInfo prefers ZarixVenueID.
    for (const std::uint32_t tag : tags)
        if (auto value = ReadField(message, tag))
            return value;
    return std::nullopt;
}

char16_t First(std::u16string_view text) {
    // An empty value is stored as '\0' rather than refused.
    return text.empty() ? u'\0' : text.front();
}

// A symbol keys the instrument, so an empty one names none.
std::optional<std::u16string> ReadSymbol(ISMessage* message) {
    auto symbol = ReadField(message, kSecuritySymbol);
    // A present but empty symbol is refused just like an absent one.
    return symbol && !symbol->empty() ? symbol : std::nullopt;
}

struct Listing {
    std::u16string venue, symbol;
};

// The venue (ZarixVenueID) and symbol that an instrument's status or prices name; nullopt,
// with the refusal, when either is missing.
std::optional<Listing> ReadListing(ISMessage* message, Correction& refusal) {
    // The venue is checked first, so a message lacking both venue and symbol reports the venue.
    auto venue = ReadField(message, kZarixVenueId);
    if (!venue) {
        refusal = Missing(u"ISMessage::GetValueByID(SecurityExchange) error.");
        return std::nullopt;
    }
    auto symbol = ReadSymbol(message);
    if (!symbol) {
        refusal = Missing(kSymbolError);
        return std::nullopt;
    }
    return Listing{std::move(*venue), std::move(*symbol)};
}

std::u16string TrimTrailingBlanks(std::u16string text) {
    // Strips only trailing spaces and tabs; all-blank text becomes empty. For example, "ABC \t"
    // gives "ABC".
    const auto end = text.find_last_not_of(u" \t");
    text.erase(end == std::u16string::npos ? 0 : end + 1);
    return text;
}

// Finds or enters the instrument of `symbol` at the venue, with its code as a further key.
std::shared_ptr<Instrument> EnterInstrument(const ExchangeCache& cache, Venue& venue,
                                            std::u16string_view symbol,
                                            const std::optional<std::u16string>& code) {
    bool inserted = false;
    // `inserted` is set only for a new entry, so TraceInsert runs once per symbol.
    auto instrument = CheckAndSetSymbol(venue.instruments, symbol, inserted);
    if (inserted)
        cache.TraceInsert(symbol);
    // A symbol the instrument already holds is kept.
    if (instrument->symbol.empty())
        instrument->symbol.assign(symbol);
    // The code is stored on the instrument only when AddInstrumentKey accepts it as a key.
    if (code && AddInstrumentKey(venue.instruments, instrument, *code))
        instrument->code = *code;
    return instrument;
}

template <class Change>
void ChangeInstrument(ExchangeCache& cache, std::u16string_view venue, std::u16string_view symbol,
                      const std::optional<std::u16string>& code, Change change) {
    // The instrument is entered and changed within the same venue callback, so `change` receives
    // the instrument that was found or created.
    cache.Change(venue, [&](Venue& v) { change(*EnterInstrument(cache, v, symbol, code)); });
}

} // namespace

Correction MVRSecurityStatus(ExchangeCache& cache, ISMessage* message) {
    Correction refusal;
    const auto listing = ReadListing(message, refusal);
    if (!listing)
        return refusal;
    const auto status = ReadField(message, kSecurityStatus);
    if (!status)
        return Missing(u"ISMessage::GetValueByID(SecurityStatus) error.");
    const auto phase = ReadField(message, kPhaseId);
    if (!phase)
        return Missing(u"ISMessage::GetValueByID(PhaseId) error.");
    // Clears the bond mark and stores the first character of both the status and the phase.
    ChangeInstrument(cache, listing->venue, listing->symbol, ReadField(message, kSecurityCode),
                     [&](Instrument& instrument) {
                         instrument.bond = false;
                         instrument.status = First(*status);
                         instrument.phase = First(*phase);
                     });
    return {};
}

Correction MVRSystemStatus(ExchangeCache& cache, ISMessage* message) {
    const auto venue = ReadField(message, kZarixVenueId);
    if (!venue)
        return Missing(kVenueError);
    const auto status = ReadField(message, kSystemStatus);
    if (!status)
        return Missing(u"ISMessage::GetValueByID(MVRSystemStatus) error.");
    // One status character per venue, and each message replaces the previous one.
    cache.Change(*venue, [&](Venue& v) { v.system_status = First(*status); });
    return {};
}

Correction MVRMarketStatus(ExchangeCache& cache, ISMessage* message) {
    const auto venue = FirstOf(message, {kSecurityExchange, kZarixVenueId});
    if (!venue)
        return Missing(kVenueError);
    const auto market = ReadField(message, kMarketId);
    const auto session = ReadField(message, kTradingSessionId);
    if (!market || !session)
        return Missing(u"ISMessage::GetValueByID(MVRMarketStatus) error.");
    // The entry is up to two characters of MarketId plus the first character of the session id.
    // For example, "ABX" with "1" gives "AB1", and "A" with an empty session gives "A". Every
    // message appends, so duplicates accumulate.
    std::u16string entry = market->substr(0, 2);
    if (!session->empty())
        entry.push_back(session->front());
    cache.Change(*venue, [&](Venue& v) { v.market_statuses.push_back(std::move(entry)); });
    return {};
}

Correction MVRSecurityPrices(ExchangeCache& cache, ISMessage* message) {
    Correction refusal;
    const auto listing = ReadListing(message, refusal);
    if (!listing)
        return refusal;
    const auto price = ReadField(message, kSecurityPrice);
    if (!price)
        return Missing(u"ISMessage::GetValueByID(SecurityPrice) error.");
    ChangeInstrument(cache, listing->venue, listing->symbol, ReadField(message, kSecurityCode),
                     [&](Instrument& instrument) { instrument.price = *price; });
    return {};
}

Correction MVRBondsInfo(ExchangeCache& cache, ISMessage* message) {
    const auto venue = FirstOf(message, {kSecurityExchange, kZarixVenueId});
    if (!venue)
        return Missing(kVenueError);
    const auto symbol = ReadSymbol(message);
    if (!symbol)
        return Missing(kSymbolError);
    ChangeInstrument(cache, *venue, *symbol, ReadField(message, kSecurityCode),
                     [](Instrument& instrument) { instrument.bond = true; });
    return {};
}

Correction MVRSecurityInfo(ExchangeCache& cache, ISMessage* message) {
    const auto venue = FirstOf(message, {kZarixVenueId, kSecurityExchange});
    if (!venue)
        return Missing(u"ISMessage::GetValueByID(ZarixVenueID & SecurityExchange) error.", E_FAIL);
    auto symbol = ReadField(message, kSecuritySymbol);
    if (symbol)
        symbol = TrimTrailingBlanks(std::move(*symbol));
    if (!symbol || symbol->empty())
        return Missing(u"ISMessage::GetValueByID(SecurityID) error.");
    // These fields are optional; an absent one leaves the instrument's member as it was.
    const auto isin = ReadField(message, kSecurityIsin);
    const auto underlying_symbol = ReadField(message, kUnderlyingSymbol);
    const auto underlying_code = ReadField(message, kUnderlyingCode);
    const auto market = ReadField(message, kMarketId);
    cache.Change(*venue, [&](Venue& v) {
        const auto instrument =
            EnterInstrument(cache, v, *symbol, ReadField(message, kSecurityCode));
        instrument->bond = false;
        // 'E' names the instrument's own market, which a stop order does not take.
        const char16_t first = market ? First(*market) : u'M';
        instrument->market = first == u'E' ? u'?' : first;
        if (isin) {
            // The ISIN is stored whether or not AddInstrumentKey accepts it as a key, unlike the
            // code in EnterInstrument.
            instrument->isin = *isin;
            AddInstrumentKey(v.instruments, instrument, *isin);
        }
        if (underlying_symbol)
            instrument->underlying_symbol = *underlying_symbol;
        if (underlying_code)
            instrument->underlying_code = *underlying_code;
    });
    return {};
}

std::optional<StatusHandlerEntry> StatusHandlerFor(std::u16string_view gateway_text) {
    struct Row {
        char16_t letter;
        StatusHandlerEntry entry;
    };
    static constexpr std::array kHandlers{
        Row{u'A', {u"MVRSecurityStatus", &MVRSecurityStatus}},
        Row{u'B', {u"MVRSystemStatus", &MVRSystemStatus}},
        Row{u'C', {u"MVRMarketStatus", &MVRMarketStatus}},
        Row{u'D', {u"MVRSecurityPrices", &MVRSecurityPrices}},
        Row{u'E', {u"MVRBondsInfo", &MVRBondsInfo}},
        Row{u'F', {u"MVRSecurityInfo", &MVRSecurityInfo}},
    };
    // Only the first two characters matter. "CA" selects MVRSecurityStatus, while "CG", "XA" and
    // "C" all give nullopt.
    if (gateway_text.size() < 2 || gateway_text.front() != u'C')
        return std::nullopt;
    for (const Row& row : kHandlers)
        if (row.letter == gateway_text[1])
            return row.entry;
    return std::nullopt;
}

} // namespace mvr::trader
