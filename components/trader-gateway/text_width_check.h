#pragma once
// The text values of a client's application message that the exchange's layout would cut.
// The widths are those of the layout the exchange codec writes the message with: a longer
// value would reach the exchange as another one (two ClOrdIDs that differ only beyond the
// width would become one order id).
#include "components/trader-gateway/application_check.h"
#include "components/trader-gateway/field_access.h"

#include <optional>
#include <span>

namespace mvr::trader {

// nullopt when every text value (each occurrence, group members and parties' PartyIDs
// included) fits its field; otherwise the first one that does not.
std::optional<Refusal> CheckTextWidths(std::span<const MessageField> fields);

} // namespace mvr::trader
