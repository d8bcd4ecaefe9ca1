#pragma once
// Closed-loop latency: times each round trip of a benchmark's loop and gives the 50th and
// 99th percentiles as the counters "p50_us" and "p99_us" (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace mvr::bench {

struct Percentiles {
    double p50_us = 0;
    double p99_us = 0;
};

template <class RoundTrip>
Percentiles MeasureRoundTrips(benchmark::State& state, RoundTrip&& round_trip) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        round_trip();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    const Percentiles out{at(0.50), at(0.99)};
    state.counters["p50_us"] = out.p50_us;
    state.counters["p99_us"] = out.p99_us;
    return out;
}

} // namespace mvr::bench
