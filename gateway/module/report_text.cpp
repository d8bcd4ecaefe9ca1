#include "gateway/module/report_text.h"

#include "platform/text/format.h"

#include <algorithm>

#include <unistd.h>

namespace mvr::kov {
namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";

bool IsControl(char16_t unit) {
    return unit < 0x20 || unit == 0x7F;
}

} // namespace

void AppendEscaped(std::u16string& out, std::u16string_view message) {
    const bool cut = message.size() > kMaxReportMessage;
    if (cut)
        message = message.substr(0, kMaxReportMessage);
    for (const char16_t unit : message) {
        if (!IsControl(unit)) {
            out.push_back(unit);
            continue;
        }
        // A client's text must not be able to forge lines of the trace or event log.
        out.append(u"\\x");
        out.push_back(kHex[(unit >> 4) & 0xF]);
        out.push_back(kHex[unit & 0xF]);
    }
    if (cut)
        out.append(kCutMark);
}

std::u16string ComposeReport(long thread_id, const quillion::LocalTime& time,
                             std::u16string_view message) {
    // On the heap and sized from the message: report texts can carry client texts.
    std::u16string out;
    out.reserve(std::min(message.size(), kMaxReportMessage) + 25 + kCutMark.size());
    text::FormatTo(out, u"[%8d] %02d:%02d:%02d-%03d ", thread_id, time.hour, time.minute,
                   time.second, time.millisecond);
    AppendEscaped(out, message);
    return out;
}

long CurrentThreadId() {
    return static_cast<long>(::gettid());
}

} // namespace mvr::kov
