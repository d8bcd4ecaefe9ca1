/*
 * Counts dropped lines with the times of the first and last drop, and builds the one warning line
 * that reports them after the usual line head.
 */
#include "quillion/log/dropped_lines.h"

#include "platform/text/format.h"
#include "quillion/log/line_format.h"

namespace quillion {

namespace {

std::u16string TimeText(const LocalTime& t) {
    return mvr::text::FormatW(u"%04d/%02d/%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                              t.minute, t.second, t.millisecond);
}

} // namespace

void DroppedLines::count() {
    last_ = CurrentLocalTime();
    // Only the drop that finds the count at zero sets first_, so a new gap after clear() starts
    // its own range.
    if (count_++ == 0)
        first_ = last_;
}

std::u16string DroppedLines::notice() const {
    std::u16string line;
    AppendCurrentLineHeader(line, Severity::Warning);
    line += mvr::text::FormatW(u"Trace log: %llu lines were dropped from %s to %s while another "
                               u"writer held the file\r\n",
                               static_cast<unsigned long long>(count_), TimeText(first_),
                               TimeText(last_));
    return line;
}

} // namespace quillion
