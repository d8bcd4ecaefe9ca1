#pragma once
// Rows of the exchange procedures: "C" + control text or "D" + data frame, 8-bit. Two byte
// values of data texts are mapped on the way out (161, 162 -> 181, 182) and one on the way
// in (182 -> 162); control texts and heartbeat rows are never mapped.
#include "platform/com/bstr.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace mvr4::server::orcl {

// A row holds at most this many bytes; a text with its prefix must fit.
inline constexpr std::size_t kMaxRowBytes = 32766;
inline constexpr std::size_t kMaxText = kMaxRowBytes - 1;
// Rows per put call, and at most this many per poll.
inline constexpr std::size_t kBatchRows = 100;
inline constexpr std::size_t kMaxPollRows = 256;

// "C" + the text narrowed (up to its first NUL).
std::string ControlRow(std::u16string_view text);
// "D" + the text mapped and narrowed.
std::string DataRow(std::u16string_view text);

enum class RowKind { control, data, illegal };
// The kind of an incoming row.
RowKind KindOf(std::string_view row);
// The text handed to the sink: the row after its prefix, widened with 182 -> 162, with one
// NUL inside its length.
mvr::Bstr DeliveredText(std::string_view row);

// A control text for a trace line: the password of a LOGIN (407) is starred out.
std::string MaskedControl(std::string_view text);

} // namespace mvr4::server::orcl
