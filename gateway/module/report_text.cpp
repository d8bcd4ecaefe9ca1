#include "gateway/module/report_text.h"

#include "platform/text/format.h"

#include <unistd.h>

namespace mvr::kov {

std::u16string ComposeReport(long thread_id, const quillion::LocalTime& time,
                             std::u16string_view message) {
    // Sized from the message itself: report texts can carry client texts of any length.
    std::u16string out;
    out.reserve(message.size() + 25);
    text::FormatTo(out, u"[%8d] %02d:%02d:%02d-%03d ", thread_id, time.hour, time.minute,
                   time.second, time.millisecond);
    out.append(message);
    return out;
}

long CurrentThreadId() {
    return static_cast<long>(::gettid());
}

} // namespace mvr::kov
