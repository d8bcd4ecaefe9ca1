#pragma once
// The counters of order flow control on one connection: the orders sent and not yet
// finally answered, the exchange's rejections, and the rate valve's fixed windows. Each is
// safe for the brokers' threads sending at once and the transport's thread answering.
#include "interfaces/exchange_kind.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace mvr4::server {

// Orders that wait for a final answer once sent.
constexpr bool IsCountedWhenSent(std::int32_t kind) {
    switch (kind) {
    case EXCHANGE_KIND_MB:
    case EXCHANGE_KIND_MC:
    case EXCHANGE_KIND_MD:
    case EXCHANGE_KIND_MX:
    case EXCHANGE_KIND_MA:
    case EXCHANGE_KIND_ME:
        return true;
    default:
        return false;
    }
}

// Answers that complete an order (and the orders themselves, when their send fails).
constexpr bool IsReleasedWhenAnswered(std::int32_t kind) {
    switch (kind) {
    case EXCHANGE_KIND_TB:
    case EXCHANGE_KIND_TC:
    case EXCHANGE_KIND_TD:
    case EXCHANGE_KIND_TX:
    case EXCHANGE_KIND_TR:
    case EXCHANGE_KIND_TA:
        return true;
    default:
        return IsCountedWhenSent(kind);
    }
}

class OutstandingOrders {
public:
    // Takes one place when fewer than `limit` are taken. The test and the increment are one
    // compare-and-swap, so threads sending together never go beyond the limit.
    bool TryTake(std::uint32_t limit);
    // Gives one place back; never below 0. The new count, or nullopt when it was 0.
    std::optional<std::uint32_t> Release();
    std::uint32_t Count() const { return count_.load(); }

private:
    std::atomic<std::uint32_t> count_{0};
};

// At most `value` orders per window of `basis` ms. Windows are fixed: a window opens with
// the first order at least `basis` after the start of the previous one, and the order
// that opens it passes. Either setting 0 lets everything through.
class RateValve {
public:
    bool CheckAndSet(std::uint32_t now, std::uint32_t basis, std::uint32_t value);
    // Forgets the current window; the next order opens a new one.
    void Reset() { state_.store(kNoWindow); }

private:
    // The window's start (high half) and the orders counted in it after the one that
    // opened it (low half), changed together.
    static constexpr std::uint64_t kNoWindow = 0xFFFFFFFFull;
    std::atomic<std::uint64_t> state_{kNoWindow};
};

class RejectCount {
public:
    // True when `limit` is not 0 and the count has reached it.
    bool IsOverLimit(std::uint32_t limit) const { return limit != 0 && count_.load() >= limit; }
    // Counts one rejection; returns the new count.
    std::uint32_t Add() { return count_.fetch_add(1) + 1; }
    std::uint32_t Count() const { return count_.load(); }

private:
    std::atomic<std::uint32_t> count_{0};
};

} // namespace mvr4::server
