#pragma once
// Reports that the exchange's messages cause, held to a rate: a flood of one kind of
// message must not flood the event log and the administrators. In each interval the first
// few reports go out; the rest are counted, and the next one that goes out says how many
// were held back before it.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace mvr4::server {

class ReportThrottle {
public:
    static constexpr std::chrono::seconds kInterval{10};
    static constexpr std::uint32_t kBurst = 10;

    // Whether a report may go out now; `held_back` gets how many were held back since the
    // last one that went out.
    bool Allow(std::uint32_t& held_back);

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point interval_start_{};
    std::uint32_t in_interval_ = 0;
    std::uint32_t held_back_ = 0;
};

} // namespace mvr4::server
