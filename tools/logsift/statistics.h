#pragma once
// Per-window counts of a member's requests and the exchange's replies, and the time
// between a request and the reply that answers it.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace logsift {

class Statistics {
public:
    // The firm id and IP text are checked by the command line.
    Statistics(std::string firm_id, std::string ip_address);

    // Counts one stored message; `time_ms` is its full time stamp in milliseconds since
    // 1970 (so a reply after midnight is matched with its true latency). False for a
    // kind that no stored message may have (reported).
    bool NewLoggedRecord(std::int64_t time_ms, std::int32_t kind, std::string_view text);

    // The line of the window that ends at `window_end` (seconds since 1970, printed in
    // local time).
    std::string Line(std::time_t window_end) const;
    // Starts the next window; requests waiting for their reply stay.
    void Reset();

private:
    void AddLatency(std::int64_t request_ms, std::int64_t reply_ms);
    bool Match(std::uint32_t key, std::int64_t time_ms);

    std::map<std::uint32_t, std::int64_t> pending_;
    std::string firm_id_;
    std::string ip_address_;
    std::int32_t info_ = 0;
    std::int32_t requests_ = 0;
    std::int32_t replies_ = 0;
    std::int32_t matched_ = 0;
    std::uint32_t min_latency_ = 0xFFFFFFFFu;
    std::uint32_t max_latency_ = 0;
    std::uint64_t latency_sum_ = 0;
    std::int32_t buckets_[6] = {};
};

// The six-digit number at positions 16 to 21 of an exchange text that ties a reply to its
// request (leading blanks and a sign allowed; 0 without digits).
std::uint32_t RequestKey(std::string_view text);

} // namespace logsift
