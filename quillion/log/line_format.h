#pragma once
// The head of every trace line: thread id (left-aligned in ten columns), the level's
// label, then the local date and time to the millisecond in brackets and "= ".
#include "quillion/log/local_time.h"
#include "quillion/log/severity.h"

#include <cstdint>
#include <string>

namespace quillion {

// 48 characters for every thread id and every date of four-digit years.
inline constexpr std::size_t kLineHeaderLength = 48;

// Appends "%-10lu %s[%04d/%02d/%02d %02d:%02d:%02d.%03d]= " to `out`.
void AppendLineHeader(std::u16string& out, std::uint32_t threadId, Severity level,
                      const LocalTime& time);

// Appends the head of a line written now by the calling thread at `level`.
void AppendCurrentLineHeader(std::u16string& out, Severity level);

// The calling thread's id as the system numbers it.
std::uint32_t CurrentThreadId();

} // namespace quillion
