#pragma once
// The time a connection runs on: its millisecond tick, the worker's wait for work with a
// bound counted on that tick, and the pause between two tries of a send. The gateway uses
// the system's; tests put in one they move by hand.
#include "platform/sync/event.h"

#include <cstdint>
#include <memory>

namespace mvr4::server {

class IConnectionClock {
public:
    virtual ~IConnectionClock() = default;
    // Milliseconds on a counter that wraps at 2^32; only differences are meaningful.
    virtual std::uint32_t Now() = 0;
    // Waits until `kill` (WAIT_OBJECT_0) or `task` (WAIT_OBJECT_0 + 1, its signal taken)
    // is set or `bound_ms` have passed (WAIT_TIMEOUT); WAIT_FAILED when it cannot wait.
    virtual DWORD WaitForWork(mvr::sync::Event& kill, mvr::sync::Event& task, DWORD bound_ms) = 0;
    // Gives up the processor between two tries of a send that waits for a limit.
    virtual void Pause() = 0;
};

std::shared_ptr<IConnectionClock> SystemConnectionClock();

} // namespace mvr4::server
