#pragma once
// The text of a report: "[<thread id>] hh:mm:ss-mmm " followed by the message, so that
// entries from many threads can be told apart and put in order.
#include "quillion/log/local_time.h"

#include <string>
#include <string_view>

namespace mvr::kov {

// The prefix is 24 characters for thread ids of up to eight digits; longer ids widen it.
std::u16string ComposeReport(long thread_id, const quillion::LocalTime& time,
                             std::u16string_view message);

// The calling thread's kernel id.
long CurrentThreadId();

} // namespace mvr::kov
