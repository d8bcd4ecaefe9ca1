#pragma once
// The exchange's reject reasons: the text a client reads for a reason code, and the
// reason a cancel reject gives for it.
#include <cstdint>
#include <string_view>

namespace mvr::xc {

// Codes 1 to this have a slot; some slots are unused.
inline constexpr std::int64_t kRejectReasonCount = 158;

// The reason's text; "Unidentified Error" for an unused slot and any code outside the table.
std::u16string_view RejectReasonTextOf(std::int64_t code);
// Whether the code has a text of its own.
bool HasRejectReasonText(std::int64_t code);
// CxlRejReason for the code: "1" unknown order, "0" too late to cancel, "99" other.
std::u16string_view CancelRejectReasonOf(std::int64_t code);

} // namespace mvr::xc
