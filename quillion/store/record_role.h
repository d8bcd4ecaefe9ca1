#pragma once
// What a stored record is to its exchange session: an order it sent, a data frame it
// received, a control message received or sent, or nothing it counts. How the record was
// kept says it; a record kept before that was stored is known by its text's code.
#include "quillion/store/message.h"
#include "quillion/store/message_kinds.h"

namespace mvr4::server {

enum class RecordRole { order, received, control_received, control_sent, other };

inline RecordRole RoleOf(const version_2_0::Message& record) {
    using version_2_0::RecordOrigin;
    switch (record.Origin()) {
    case RecordOrigin::data_sent:
        return RecordRole::order;
    case RecordOrigin::data_received:
        return RecordRole::received;
    case RecordOrigin::control_received:
        return RecordRole::control_received;
    case RecordOrigin::control_sent:
        return RecordRole::control_sent;
    case RecordOrigin::unknown:
        break;
    }
    const std::int32_t kind = record.Type();
    if (IsRequestKind(kind)) {
        return RecordRole::order;
    }
    if (IsReplyKind(kind)) {
        return RecordRole::received;
    }
    if (kind == EXCHANGE_KIND_RI) {
        return RecordRole::control_received;
    }
    if (kind == EXCHANGE_KIND_RO) {
        return RecordRole::control_sent;
    }
    return RecordRole::other;
}

} // namespace mvr4::server
