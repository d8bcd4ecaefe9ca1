#pragma once
// The host's own service messages: to the event log when it runs as a service, to the
// standard output in the foreground.
#include "platform/base/hresult.h"

#include <string_view>

namespace mvr::host {

class EventReporter {
public:
    explicit EventReporter(bool as_service) : asService_(as_service) {}

    // An information entry.
    void Log(std::u16string_view text) const;
    // The system's text for the code (or the code itself when it has none): an error
    // entry for a failure code, a warning otherwise.
    void Log(HRESULT hr) const;

private:
    void Write(WORD type, std::u16string_view text) const;

    bool asService_;
};

} // namespace mvr::host
