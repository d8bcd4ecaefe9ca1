/*
 * Supplies the system's connection clock: GetTickCount for the tick, a joint wait on the two
 * events for the worker's wait, and a thread yield for the pause.
 */
#include "gateway/session/connection_clock.h"

#include "platform/time/filetime.h"

#include <array>
#include <thread>

namespace mvr4::server {

namespace {

class SystemClock final : public IConnectionClock {
public:
    std::uint32_t Now() override { return GetTickCount(); }
    DWORD WaitForWork(mvr::sync::Event& kill, mvr::sync::Event& task, DWORD bound_ms) override {
        // Kill comes first, so it answers WAIT_OBJECT_0 and task WAIT_OBJECT_0 + 1, as the
        // interface promises.
        const std::array<mvr::sync::Waitable*, 2> objects{&kill, &task};
        return mvr::sync::WaitForMultiple(objects, bound_ms);
    }
    void Pause() override { std::this_thread::yield(); }
};

} // namespace

std::shared_ptr<IConnectionClock> SystemConnectionClock() {
    return std::make_shared<SystemClock>();
}

} // namespace mvr4::server
