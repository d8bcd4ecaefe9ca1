/*
 * Keeps one entry per order chain in a vector, reached through an index from each ClOrdID entered,
 * plus a map of reasons for requests refused on their way out. Enter checks a client request and
 * builds the entry it would leave: a fresh one for a new order, or a copy of the chain's for a
 * cancel or replace. It lets the caller's vetting see that entry, and only then writes it back and
 * indexes the new ClOrdID. EnterLost adds orders known only from execution reports, NotSent
 * records refusals for PossDup resends, and Update changes an entry in place. Position takes no
 * lock and relies on its callers holding mutex_.
 */
#include "components/trader-gateway/order_cache.h"

#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "interfaces/message_kinds.h"

#include <algorithm>

namespace mvr::trader {
namespace {

constexpr FieldID kSymbol = static_cast<FieldID>(55);
constexpr FieldID kSecurityId = static_cast<FieldID>(48);
constexpr FieldID kSide = static_cast<FieldID>(54);
constexpr FieldID kOrderQty = static_cast<FieldID>(38);
constexpr FieldID kOrigClOrdId = static_cast<FieldID>(41);
constexpr FieldID kTimeInForce = static_cast<FieldID>(59);
constexpr FieldID kExpireTime = static_cast<FieldID>(126);
// Where the venue of an order is named, in the order they are consulted.
constexpr FieldID kVenueFields[] = {static_cast<FieldID>(100), static_cast<FieldID>(207),
                                    static_cast<FieldID>(10015)};

std::optional<std::u16string> Read(ISMessage* message, FieldID id) {
    return ReadField(message, static_cast<std::uint32_t>(id));
}

// A refused decision with empty notes.
OrderDecision Refuse(std::uint32_t tag, std::u16string_view text) {
    return {OrderOutcome::refused, Refusal{tag, std::u16string(text)}, {}};
}

// Saturates instead of wrapping, e.g. 5000000000 becomes 2147483647.
std::int32_t Quantity(const std::u16string& text) {
    const std::int64_t n = LeadingNumber(text);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
}

} // namespace

// Once an earlier field is present, the later ones are not read, even if they name another venue.
std::optional<std::u16string> OrderVenue(ISMessage* message) {
    for (const FieldID id : kVenueFields)
        if (auto venue = Read(message, id))
            return venue;
    return std::nullopt;
}

OrderDecision OrderCache::Enter(ISMessage* message, MessageType type, std::u16string_view cl_ord_id,
                                bool poss_dup, bool live, const OrderVetting& vet) {
    using namespace kinds;
    const std::lock_guard lock(mutex_);
    // A PossDup resend of a known ClOrdID is answered again only when it was recorded by NotSent,
    // with tag 0 and the stored reason. Otherwise it is dropped as a duplicate. A PossDup of an
    // unknown ClOrdID falls through and is handled as a fresh request.
    if (poss_dup && Position(cl_ord_id)) {
        const auto unsent = not_sent_.find(cl_ord_id);
        if (live && unsent != not_sent_.end())
            return Refuse(0, unsent->second);
        return {OrderOutcome::duplicate, {}, {}};
    }
    // In replay a faulty order is skipped without an answer: the client had it at the time.
    const auto refuse = [live](std::uint32_t tag, std::u16string_view text) {
        // In replay every refusal below becomes a silent duplicate outcome.
        return live ? Refuse(tag, text) : OrderDecision{OrderOutcome::duplicate, {}, {}};
    };
    // A ClOrdID names one order (or one request of a chain) for the whole day: sent again
    // without PossDup it would reach the exchange twice.
    if (Position(cl_ord_id))
        return refuse(11, u"Duplicate ClOrdID.");

    OrderCacheEntry fresh;
    std::u16string chain;
    std::optional<std::size_t> found;
    // A new order needs a security (SecurityID, else Symbol), Side and OrderQty; its quantity
    // starts both order_qty and leaves_qty.
    if (type == ORDER_SINGLE) {
        auto security = Read(message, kSecurityId);
        if (!security)
            security = Read(message, kSymbol);
        if (!security)
            return refuse(48, u"SecurityID missing.");
        const auto side = Read(message, kSide);
        if (!side)
            return refuse(54, u"Side tag is missing.");
        const auto quantity = Read(message, kOrderQty);
        if (!quantity)
            return refuse(38, u"OrderQty tag is missing.");
        fresh.security_id = *security;
        fresh.side = *side;
        fresh.order_qty = fresh.leaves_qty = Quantity(*quantity);
        chain.assign(cl_ord_id);
    } else if (type == ORDER_CANCEL_REQUEST || type == ORDER_CANCEL_REPLACE_REQUEST) {
        // OrigClOrdID may name any ClOrdID already indexed, since each one of a chain maps to the
        // chain's entry.
        const auto orig = Read(message, kOrigClOrdId);
        if (!orig)
            return refuse(41, u"OrigClOrdID field is missing");
        found = Position(*orig);
        if (!found)
            return refuse(41, u"Order to be canceled is missing (OrigClOrdID).");
        chain = *orig;
    } else {
        return refuse(0, u"Serious problem. Unhandled message type.");
    }

    // The venue is required for every kind, cancels included, and comes from this message rather
    // than from the chain.
    auto venue = OrderVenue(message);
    if (!venue)
        return refuse(207, u"SecurityExchange field is missing");

    // A cancel or replace works on a copy, so its quantities, side and status carry over while the
    // stored entry stays untouched until the write below.
    OrderCacheEntry entry = found ? entries_[*found] : std::move(fresh);
    entry.type = type;
    entry.cl_ord_id.assign(cl_ord_id);
    entry.orig_cl_ord_id = chain;
    // TimeInForce keeps the chain's value when absent, but ExpireTime is reset to empty.
    if (auto tif = Read(message, kTimeInForce))
        entry.time_in_force = std::move(*tif);
    entry.expire_time = Read(message, kExpireTime).value_or(u"");
    entry.venue = std::move(*venue);
    // A refusal returns before any write, so the cache keeps its earlier state.
    if (live && vet)
        if (auto refusal = vet(entry))
            return {OrderOutcome::refused, std::move(*refusal), {}};

    // A cancel or replace overwrites its chain's slot; a new order is appended at index
    // entries_.size().
    const std::size_t position = found ? *found : entries_.size();
    if (found)
        entries_[position] = std::move(entry);
    else
        entries_.push_back(std::move(entry));
    // The new ClOrdID was checked unused above, so it is inserted, and the chain's older ClOrdIDs
    // still reach the same slot.
    index_.try_emplace(entries_[position].cl_ord_id, position);
    return {OrderOutcome::send, {}, {}};
}

bool OrderCache::EnterLost(const LostOrder& order) {
    const std::lock_guard lock(mutex_);
    std::optional<std::size_t> found;
    // With an OrigClOrdID the report joins an existing chain or nothing is entered; without one a
    // fresh entry is appended.
    if (order.orig_cl_ord_id) {
        found = Position(*order.orig_cl_ord_id);
        if (!found)
            return false;
    }
    // The slot's position is taken only after emplace_back has grown the vector, hence size() - 1.
    OrderCacheEntry& entry = found ? entries_[*found] : entries_.emplace_back();
    const std::size_t position = found ? *found : entries_.size() - 1;
    entry.cl_ord_id = order.cl_ord_id;
    // A report without OrigClOrdID starts its own chain, named by its own ClOrdID.
    entry.orig_cl_ord_id = order.orig_cl_ord_id.value_or(order.cl_ord_id);
    entry.security_id = order.security_id;
    entry.venue = order.venue;
    if (order.side)
        entry.side = *order.side;
    // leaves_qty is set only on a fresh entry; a joined chain keeps the leaves it had.
    if (order.order_qty) {
        entry.order_qty = *order.order_qty;
        // Like any new order, a fresh entry has nothing filled until a report says so.
        if (!found)
            entry.leaves_qty = entry.order_qty;
    }
    // try_emplace leaves an existing mapping for this ClOrdID untouched.
    index_.try_emplace(entry.cl_ord_id, position);
    return true;
}

void OrderCache::NotSent(std::u16string_view cl_ord_id, std::u16string_view why) {
    const std::lock_guard lock(mutex_);
    // Reasons are kept only for ClOrdIDs the cache holds, and a later reason replaces an earlier
    // one.
    if (Position(cl_ord_id))
        not_sent_.insert_or_assign(std::u16string(cl_ord_id), std::u16string(why));
}

bool OrderCache::Update(std::u16string_view cl_ord_id,
                        const std::function<void(OrderCacheEntry&)>& change) {
    const std::lock_guard lock(mutex_);
    const auto position = Position(cl_ord_id);
    if (!position)
        return false;
    // `change` runs under the lock, so it must not call back into the cache.
    change(entries_[*position]);
    return true;
}

// Callers must already hold mutex_.
std::optional<std::size_t> OrderCache::Position(std::u16string_view cl_ord_id) const {
    const auto it = index_.find(cl_ord_id);
    return it == index_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<OrderCacheEntry> OrderCache::Find(std::u16string_view cl_ord_id) const {
    const std::lock_guard lock(mutex_);
    const auto position = Position(cl_ord_id);
    // Returns a copy, so the caller reads it without the lock.
    return position ? std::optional(entries_[*position]) : std::nullopt;
}

std::size_t OrderCache::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

void OrderCache::Clear() {
    const std::lock_guard lock(mutex_);
    // All three containers are emptied together, so no index position is left pointing past
    // entries_.
    entries_.clear();
    index_.clear();
    not_sent_.clear();
}

} // namespace mvr::trader
