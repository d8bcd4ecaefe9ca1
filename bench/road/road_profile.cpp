// Drives one stretch of the road for a profiler: brings it up, warms it, names its processes,
// and then, each time a line comes on standard input, runs that many orders one at a time
// and prints their round-trip percentiles. An empty line, the end of input or ten minutes
// without a line ends it. bench/road/profile-road attaches perf around each batch.
//
//   road_profile whole|gateway
//   -> "pid <name> <pid>" lines, then "ready"
//   <- "<orders>"          -> "done <orders> p50_us <x> p99_us <y>"
#include "bench/road/roads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWarmUpOrders = 200;
constexpr int kLineWaitMs = 600000;

// The next line of standard input, empty at its end or after the wait.
std::string NextLine() {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, kLineWaitMs) != 1)
        return {};
    std::string line;
    std::getline(std::cin, line);
    return line;
}

template <class Road> void RunOrders(Road& road, int orders) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(orders));
    for (int i = 0; i < orders; ++i) {
        const auto start = Clock::now();
        road.RoundTrip();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    std::printf("done %d p50_us %.1f p99_us %.1f\n", orders, at(0.5), at(0.99));
    std::fflush(stdout);
}

template <class Road> int Drive() {
    Road road;
    for (int i = 0; i < kWarmUpOrders; ++i)
        road.RoundTrip();
    std::printf("pid road_profile %d\n", static_cast<int>(::getpid()));
    for (const auto& [name, pid] : road.Pids())
        std::printf("pid %s %d\n", name.c_str(), static_cast<int>(pid));
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line = NextLine(); !line.empty(); line = NextLine()) {
        const int orders = std::stoi(line);
        if (orders > 0)
            RunOrders(road, orders);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view stretch = argc > 1 ? argv[1] : "";
    try {
        if (stretch == "whole")
            return Drive<mvr::bench::WholeRoad>();
        if (stretch == "gateway")
            return Drive<mvr::bench::GatewayStretch>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "road_profile: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: road_profile whole|gateway\n");
    return 2;
}
