#pragma once
// The reports that say why an exchange line is down or what it refused can repeat at every
// attempt; they share one throttle per component, as a transport object lasts one line.
#include <string>
#include <string_view>

namespace mvr4 {

// Whether a report of why a line is down, under `key`, goes to the event log now; when it
// does, `text` gains the count held back before it.
bool AdmitLineCause(std::string_view key, std::u16string& text);

} // namespace mvr4
