#pragma once
// Stopping a listener's network thread.
#include "components/listeners/listener_reporter.h"
#include "platform/sync/event.h"

#include <thread>

namespace mvr::listeners {

// Joins `thread` once it has set `done`, waiting at most `bound_ms`. A thread that does not
// end in time is reported and let go (it holds its own reference to its core and ends at
// its next bounded wait); none is ever killed. S_OK, or HRESULT_FROM_WIN32(ERROR_TIMEOUT).
HRESULT JoinWithin(std::thread& thread, sync::Event& done, DWORD bound_ms, const Reporter& reports);

} // namespace mvr::listeners
