/*
 * Keeps venues and their instruments behind one mutex, with free helpers that file an instrument
 * under several keys of a venue's map. Change is the only path that writes: it runs the caller's
 * function on the venue under the lock and then wakes every thread in AwaitInstrument. The free
 * helpers take no lock of their own, so they are meant to run inside a Change function. Readers
 * return copies, so nothing they hand out changes after the lock is released.
 */
#include "components/trader-gateway/exchange_cache.h"

#include "platform/text/format.h"

namespace mvr::trader {

// The map is not locked here, so the caller must already hold the cache's lock.
std::shared_ptr<Instrument> CheckAndSetSymbol(InstrumentMap& instruments,
                                              std::u16string_view symbol, bool& inserted) {
    inserted = false;
    if (const auto it = instruments.find(symbol); it != instruments.end())
        return it->second;
    auto made = std::make_shared<Instrument>();
    // The key is stored as an owned string, because the map outlives the view it was given.
    instruments.emplace(std::u16string(symbol), made);
    inserted = true;
    return made;
}

bool AddInstrumentKey(InstrumentMap& instruments, const std::shared_ptr<Instrument>& instrument,
                      std::u16string_view key) {
    // An existing key is never re-pointed, and an empty key is refused. All keys share one
    // pointer, so an update made through the symbol is also seen through the code or ISIN.
    if (key.empty() || instruments.contains(key))
        return false;
    instruments.emplace(std::u16string(key), instrument);
    return true;
}

void ExchangeCache::Change(std::u16string_view venue, const std::function<void(Venue&)>& change) {
    {
        const std::lock_guard lock(mutex_);
        auto it = venues_.find(venue);
        if (it == venues_.end()) {
            it = venues_.emplace(std::u16string(venue), Venue{}).first;
            if (trace_)
                trace_(u"CheckAndSetExchange",
                       text::FormatW(u"Insert New Exchange: %s", it->first));
        }
        // The function runs with the non-recursive mutex held, so calling a locking member from
        // inside it would deadlock.
        change(it->second);
    }
    // The waiters are notified after the lock is released, so each woken waiter can take it at
    // once. Every change wakes every waiter to recheck its own condition.
    changed_.notify_all();
}

// This takes no lock, so a Change function can call it.
void ExchangeCache::TraceInsert(std::u16string_view symbol) const {
    if (trace_)
        trace_(u"CheckAndSetSymbol", text::FormatW(u"Insert Symbol: %s", symbol));
}

bool ExchangeCache::HasVenue(std::u16string_view venue) const {
    const std::lock_guard lock(mutex_);
    return venues_.contains(venue);
}

std::optional<VenueStatus> ExchangeCache::FindVenue(std::u16string_view venue) const {
    const std::lock_guard lock(mutex_);
    const auto it = venues_.find(venue);
    if (it == venues_.end())
        return std::nullopt;
    // The statuses are copied so that the caller can read them without the lock.
    return VenueStatus{it->second.system_status, it->second.market_statuses};
}

std::optional<Instrument> ExchangeCache::FindInstrument(std::u16string_view venue,
                                                        std::u16string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto it = venues_.find(venue);
    if (it == venues_.end())
        return std::nullopt;
    const auto found = it->second.instruments.find(key);
    if (found == it->second.instruments.end())
        return std::nullopt;
    // Dereferencing copies the instrument, so changes made later do not reach the caller.
    return *found->second;
}

bool ExchangeCache::AwaitInstrument(std::u16string_view venue, std::u16string_view key,
                                    std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait and after each wakeup, so spurious wakeups are
    // harmless. At the deadline the result is the predicate's last value.
    return changed_.wait_until(lock, deadline, [&] {
        const auto it = venues_.find(venue);
        return it != venues_.end() && it->second.instruments.contains(key);
    });
}

// Counts venues, not instruments.
std::size_t ExchangeCache::size() const {
    const std::lock_guard lock(mutex_);
    return venues_.size();
}

void ExchangeCache::Clear() {
    const std::lock_guard lock(mutex_);
    // Clearing does not notify, so waiters sleep until the next Change or their deadline.
    venues_.clear();
}

} // namespace mvr::trader
