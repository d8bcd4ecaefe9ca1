#pragma once
// The stand-in for the debugger output. When the environment variable MVR_DEBUG_OUTPUT is
// set (to anything), each text goes to the standard error stream as one write, followed by
// a line end unless it already ends with one; otherwise it goes nowhere. A write never
// blocks: when the stream cannot take the text at once the text is dropped.
// Wide texts are written as UTF-8, narrow ones as they are.
#include "platform/base/types.h"

#include <string_view>

void OutputDebugStringW(LPCWSTR text); // a null text writes nothing
void OutputDebugStringA(const char* text);

namespace mvr::debug {

// Whether MVR_DEBUG_OUTPUT is set (read at each call: tests set it while running).
bool Enabled();

void Output(std::u16string_view text);
void Output(std::string_view text);

} // namespace mvr::debug
