#pragma once
// The exchange sessions' numbers that a full data log could not keep. A full log refuses
// every record until the day ends, while the sessions go on sending and receiving; a gateway
// started again on it would take up the day's numbering from the records alone and fall back
// below numbers already used: it would ask the exchange again for every frame received since
// the log filled and number its next orders as ones already sent. So the log's side counters
// ("<log>.unstored", see side_counters.h) keep, per connection, the highest number of an
// order sent and the lowest and highest of a frame received whose records were refused, and
// how many control messages sent and received were refused; the replay at start takes these
// with the records.
#include "quillion/store/data_log.h"
#include "quillion/store/side_counters.h"

#include <cstdint>

namespace mvr4::server {

struct UnstoredNumbers {
    std::uint32_t highest_sent = 0; // 0: none
    std::uint32_t lowest_received = 0;
    std::uint32_t highest_received = 0;
    std::uint32_t control_sent = 0; // how many
    std::uint32_t control_received = 0;

    friend bool operator==(const UnstoredNumbers&, const UnstoredNumbers&) = default;
    bool Any() const {
        return highest_sent != 0 || highest_received != 0 || control_sent != 0 ||
               control_received != 0;
    }
};

// Notes a record the log refused: its connection's counters take its number.
void NoteUnstored(quillion::SideCounters& side, const version_2_0::Message& record);
// The same through the log's own counters (a reader's log has none: nothing is noted).
inline void NoteUnstored(const DataLog& log, const version_2_0::Message& record) {
    if (quillion::SideCounters* side = log.Side()) {
        NoteUnstored(*side, record);
    }
}

// What the counters hold for a connection.
UnstoredNumbers UnstoredOf(const quillion::SideCounters& side, std::uint8_t connection_id);

} // namespace mvr4::server
