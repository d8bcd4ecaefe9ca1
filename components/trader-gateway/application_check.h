#pragma once
// The first check of a client's application message: a drop-copy connection takes none,
// every kind the exchange accepts has fields without which it cannot be formatted, and
// fields whose values the exchange's layouts cannot carry.
#include "interfaces/message.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mvr::trader {

struct Refusal {
    std::uint32_t tag = 0;
    std::u16string text;
    std::uint32_t reason = 0; // SessionRejectReason; 0 for none
};

// The fields a message type must carry, in the order they are checked; empty for types
// without any.
std::span<const std::uint32_t> MandatoryTags(MessageType type);

// nullopt when the message may go on; otherwise the tag and text of the session Reject.
std::optional<Refusal> CheckApplicationMessage(ISMessage* message, MessageType type,
                                               bool drop_copy);

} // namespace mvr::trader
