#pragma once
// The process's wall clock, which tests can set: either fixed at one instant or shifted by
// an offset from the real time. The tick counters can be shifted too (to test their 32-bit
// wrap). Settings apply to every thread at once; Reset returns to the real clocks.
#include <chrono>
#include <cstdint>

namespace mvr::time {

class Clock {
public:
    // The wall clock reads this FILETIME value (100 ns since 1601 UTC) until Reset.
    static void SetFixed(std::uint64_t filetime);
    // The wall clock reads the real time plus this offset.
    static void SetOffset(std::chrono::nanoseconds offset);
    // GetTickCount/GetTickCount64 read the real tick plus this offset.
    static void SetTickOffset(std::chrono::milliseconds offset);
    static void Reset();

    // The wall clock now, as a FILETIME value.
    static std::uint64_t Now();
    // Now to within a few milliseconds, for callers that only need the day: far cheaper
    // to read than the exact clock.
    static std::uint64_t NowCoarse();
    // The monotonic tick now, in milliseconds.
    static std::uint64_t Tick();
};

} // namespace mvr::time
