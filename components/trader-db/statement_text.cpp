/*
 * Completes an operator's statement text with bind sizes in one left-to-right pass, copying
 * ordinary characters and filling each placeholder from the size list in order; a refused
 * placeholder or an over-long result gives a StatementError instead of text.
 */
#include "components/trader-db/statement_text.h"

namespace mvr::dbtrader {

std::variant<std::string, StatementError> CompleteStatement(std::string_view format,
                                                            std::initializer_list<int> sizes) {
    std::string out;
    auto next = sizes.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 == format.size())
            return StatementError{"a lone % ends the text"};
        const char conversion = format[++i];
        if (conversion == '%') {
            out.push_back('%');
        } else if (conversion == 'd' || conversion == 'u') {
            // Extra sizes are ignored and only running out fails, so "%d,%d" with {10} fails at
            // the second %d while "%d" with {10, 20} gives "10".
            if (next == sizes.end())
                return StatementError{"more size placeholders than the statement has sizes"};
            out += std::to_string(*next++);
        } else {
            return StatementError{std::string("placeholder %") + conversion +
                                  " is not accepted (only %d, %u and %%)"};
        }
    }
    // The limit applies to the completed text, so a "%d" filled with 1000 adds four characters to
    // the length.
    if (out.size() > kMaxStatementText)
        return StatementError{"the completed text is longer than 511 characters"};
    return out;
}

} // namespace mvr::dbtrader
