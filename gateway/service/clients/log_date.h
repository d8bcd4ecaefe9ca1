#pragma once
// The date a client names for a data-log query: yyyyMMdd in the years 2000 to 2099, with
// the first digit of the month 0 or 1 and that of the day 0 to 3, and exactly eight
// digits, since the date becomes part of a file name.
#include <string_view>

namespace mvr4::server {

constexpr bool IsValidLogDate(std::u16string_view date) {
    if (date.size() != 8) {
        return false;
    }
    for (const char16_t c : date) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return date[0] == u'2' && date[1] == u'0' && date[4] <= u'1' && date[6] <= u'3';
}

} // namespace mvr4::server
