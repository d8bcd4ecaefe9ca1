#pragma once
// The stream of the debug logger: each line goes to the debugger output unchanged.
namespace quillion {

class SimpleDebugStream {
public:
    // `text` is NUL-terminated; at most `count` units are written (INT_MAX = up to the NUL).
    void write(const char16_t* text, int count);
};

} // namespace quillion
