/*
 * Keeps the settable wall clock and tick counter in process-wide atomics. The setters write a mode
 * and its value. Each reading of Now, NowCoarse or Tick consults them, so one setting is shared by
 * all threads. Wall readings come from clock_gettime as Unix nanoseconds and are converted to
 * FILETIME units. The tick offset is independent of the mode.
 */
#include "platform/time/clock.h"

#include "platform/time/filetime.h"

#include <atomic>
#include <ctime>

namespace mvr::time {
namespace {

enum class Mode : int { real, fixed, offset };

std::atomic<Mode> g_mode{Mode::real};
std::atomic<std::uint64_t> g_fixed{0};
std::atomic<std::int64_t> g_offset_ns{0};
std::atomic<std::int64_t> g_tick_offset_ms{0};

std::int64_t RealNanosSinceUnixEpoch(clockid_t clock = CLOCK_REALTIME) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t FileTimeFromUnixNanos(std::int64_t ns) {
    // floor division so instants before 1970 round down like the ones after
    std::int64_t ticks = ns / 100;
    // Example: ns -150 gives ticks -1 with remainder -50, so ticks becomes -2, the 100 ns unit
    // that holds the instant.
    if (ns % 100 < 0)
        --ticks;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnixEpochFileTime) + ticks);
}

} // namespace

void Clock::SetFixed(std::uint64_t filetime) {
    g_fixed.store(filetime);
    // The value is stored before the mode, so a reader that sees the fixed mode finds this value
    // already in place.
    g_mode.store(Mode::fixed);
}

void Clock::SetOffset(std::chrono::nanoseconds offset) {
    g_offset_ns.store(offset.count());
    g_mode.store(Mode::offset);
}

void Clock::SetTickOffset(std::chrono::milliseconds offset) {
    g_tick_offset_ms.store(offset.count());
}

void Clock::Reset() {
    g_mode.store(Mode::real);
    g_offset_ns.store(0);
    g_tick_offset_ms.store(0);
}

namespace {

std::uint64_t NowBy(clockid_t clock) {
    switch (g_mode.load()) {
    case Mode::fixed:
        return g_fixed.load();
    case Mode::offset:
        // The offset shifts the real reading, so unlike fixed mode the clock keeps advancing.
        return FileTimeFromUnixNanos(RealNanosSinceUnixEpoch(clock) + g_offset_ns.load());
    case Mode::real:
        break;
    }
    return FileTimeFromUnixNanos(RealNanosSinceUnixEpoch(clock));
}

} // namespace

std::uint64_t Clock::Now() {
    return NowBy(CLOCK_REALTIME);
}

std::uint64_t Clock::NowCoarse() {
    return NowBy(CLOCK_REALTIME_COARSE);
}

std::uint64_t Clock::Tick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    return static_cast<std::uint64_t>(ms + g_tick_offset_ms.load());
}

} // namespace mvr::time
