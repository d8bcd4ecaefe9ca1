/*
 * Maps each record the log refused onto slots of the side counters, and reads one connection's
 * slots back. NoteUnstored picks the slots from the record's connection id and its role. It raises
 * or lowers the kept number, or counts one more. UnstoredOf reads the five slots of one
 * connection, in the enum's order, into UnstoredNumbers.
 */
#include "quillion/store/unstored_numbers.h"

#include "quillion/store/record_role.h"

namespace mvr4::server {

namespace {

// The counters of a connection, in the file's order.
enum Field : std::size_t {
    highest_sent,
    lowest_received,
    highest_received,
    control_sent,
    control_received,
    kFields
};
// A connection id is one byte, so all 256 ids times five fields, which is 1280 slots, must fit in
// the counters.
static_assert(256 * kFields <= quillion::SideCounters::kCount, "every connection id has room");

constexpr std::size_t IndexOf(std::uint8_t connection_id, Field field) {
    // Each connection owns five consecutive slots: connection 3's lowest_received is 3 * 5 + 1 =
    // 16.
    return std::size_t{connection_id} * kFields + field;
}

} // namespace

void NoteUnstored(quillion::SideCounters& side, const version_2_0::Message& record) {
    const std::uint8_t cid = record.ConnectionId();
    switch (RoleOf(record)) {
    // An order's number only moves the highest sent. A received frame moves both ends of the
    // received range, and control messages are only counted.
    case RecordRole::order:
        side.Raise(IndexOf(cid, highest_sent), record.Reference());
        break;
    case RecordRole::received:
        side.Lower(IndexOf(cid, lowest_received), record.Reference());
        side.Raise(IndexOf(cid, highest_received), record.Reference());
        break;
    case RecordRole::control_sent:
        side.Count(IndexOf(cid, control_sent));
        break;
    case RecordRole::control_received:
        side.Count(IndexOf(cid, control_received));
        break;
    case RecordRole::other:
        break;
    }
}

UnstoredNumbers UnstoredOf(const quillion::SideCounters& side, std::uint8_t connection_id) {
    const auto value = [&](Field field) { return side.Value(IndexOf(connection_id, field)); };
    return UnstoredNumbers{value(highest_sent), value(lowest_received), value(highest_received),
                           value(control_sent), value(control_received)};
}

} // namespace mvr4::server
