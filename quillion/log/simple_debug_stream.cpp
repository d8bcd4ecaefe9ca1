/*
 * Passes a logged line to the debugger output, either whole up to its NUL or cut to its first
 * count units.
 */
#include "quillion/log/simple_debug_stream.h"

#include "platform/debug/output.h"

#include <climits>
#include <string>

namespace quillion {

void SimpleDebugStream::write(const char16_t* text, int count) {
    if (!text || count <= 0)
        return;
    if (count == INT_MAX) {
        OutputDebugStringW(text);
        return;
    }
    // The output call reads up to a NUL, so the cut part is copied into a terminated string; a
    // count past the NUL stops at it.
    std::u16string_view whole(text);
    OutputDebugStringW(std::u16string(whole.substr(0, static_cast<std::size_t>(count))).c_str());
}

} // namespace quillion
