#pragma once
// A busy day of a gateway trader's log, written fast, as the road leaves it: the client's
// Logon and its answer, then the exchange's broadcasts (security statuses, which the trader
// logs and does not pass on) with the client's orders among them, each answered; every
// message to the client numbered in order, every gateway message with the next id.
#include <cstdint>
#include <string>

namespace mvr::trader::test {

struct DayLog {
    std::uint32_t last_in = 0;  // the client's last MsgSeqNum
    std::uint32_t last_out = 0; // the last MsgSeqNum sent to the client
    std::uint32_t last_id = 0;  // the last gateway message id
    std::uint64_t records = 0;
};

// Writes a day of `messages` gateway messages, an order every `order_every`, to the trader log
// at `path` (made at `size` bytes and grown as a trader grows it).
DayLog WriteDayLog(const std::string& path, std::uint32_t messages, std::uint32_t size,
                   std::uint32_t order_every = 1000);

} // namespace mvr::trader::test
