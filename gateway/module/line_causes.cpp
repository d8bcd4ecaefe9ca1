#include "gateway/module/line_causes.h"

#include "platform/eventlog/report_throttle.h"

#include <chrono>

namespace mvr4 {

bool AdmitLineCause(std::string_view key, std::u16string& text) {
    // Three reports of one cause a minute say what is wrong; more only bury the other entries.
    static mvr::eventlog::ReportThrottle throttle(3, std::chrono::minutes(1));
    const auto held_back = throttle.Admit(key);
    if (!held_back)
        return false;
    text = mvr::eventlog::WithHeldBack(text, *held_back);
    return true;
}

} // namespace mvr4
