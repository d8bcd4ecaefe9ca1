#pragma once
// The text of a report: "[<thread id>] hh:mm:ss-mmm " followed by the message, so that
// entries from many threads can be told apart and put in order. Messages can carry texts
// that clients sent (a refused order, say): their control characters are written as
// \xNN, so one report stays one line, and a message longer than kMaxReportMessage is cut
// there and marked, so no client can make a report of unbounded size.
#include "quillion/log/local_time.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace mvr::kov {

inline constexpr std::size_t kMaxReportMessage = 16384;
inline constexpr std::u16string_view kCutMark = u"...(cut)";

// Appends the message, escaped and capped as above.
void AppendEscaped(std::u16string& out, std::u16string_view message);

// The prefix is 24 characters for thread ids of up to eight digits; longer ids widen it.
std::u16string ComposeReport(long thread_id, const quillion::LocalTime& time,
                             std::u16string_view message);

// The calling thread's kernel id.
long CurrentThreadId();

} // namespace mvr::kov
