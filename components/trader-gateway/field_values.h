#pragma once
// The values of a client's application fields that the exchange's layouts can carry: the
// sides, order types and times in force that the layouts map, and quantities and prices
// written as plain decimal numbers (a price may be negative, a quantity may not). Any other
// value would reach the exchange as something the client did not send.
#include "components/trader-gateway/application_check.h"
#include "components/trader-gateway/field_access.h"

#include <optional>
#include <span>

namespace mvr::trader {

// SessionRejectReason of a code the layouts do not map, and of a number that is none.
inline constexpr std::uint32_t kValueOutOfRange = 5;
inline constexpr std::uint32_t kIncorrectFormat = 6;

// nullopt when every checked field of `fields` (each occurrence, group members included)
// holds a value its layout carries; otherwise the first one that does not.
std::optional<Refusal> CheckFieldValues(std::span<const MessageField> fields, MessageType type);

} // namespace mvr::trader
