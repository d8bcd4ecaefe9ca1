/*
 * Keeps the loop's running time, where each gap between two looks counts for at most kPauseGrace.
 */
#include "platform/rpc/running_clock.h"

#include "platform/rpc/loop.h"

namespace mvr::rpc::detail {
namespace {

struct Clock {
    bool started = false;
    kj::TimePoint real = kj::origin<kj::TimePoint>(); // at the last look
    kj::TimePoint running = kj::origin<kj::TimePoint>();
};

Clock& TheClock() {
    static Clock clock; // the loop thread's alone
    return clock;
}

} // namespace

kj::TimePoint RunningNow() {
    Clock& clock = TheClock();
    const kj::TimePoint now = Loop::Get().Timer().now();
    if (!clock.started) {
        clock.started = true;
        clock.real = now;
        clock.running = now;
    }
    // Example: looks at 0 s and then at 5 s advance the running clock by 1 s, while a 200 ms gap
    // counts in full.
    clock.running += kj::min(now - clock.real, kPauseGrace);
    clock.real = now;
    return clock.running;
}

kj::Promise<void> AfterRunning(kj::Duration span, std::function<void()> each) {
    const kj::TimePoint from = RunningNow();
    return Loop::Get()
        .Timer()
        .afterDelay(kj::min(span, kStep))
        .then([span, from, each = std::move(each)]() mutable -> kj::Promise<void> {
            if (each)
                each();
            const kj::Duration ran = RunningNow() - from;
            if (ran >= span)
                return kj::READY_NOW;
            // Waits again for the rest of the span. Each sleep is at most kStep, so a pause stands
            // out as a long gap.
            return AfterRunning(span - ran, std::move(each));
        });
}

} // namespace mvr::rpc::detail
