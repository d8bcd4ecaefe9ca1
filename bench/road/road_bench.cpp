// An order's round trip through the real processes on loopback, closed loop (one order out,
// its report back, then the next), against a chain of plain sockets with the same hops,
// measured in the same run. The gateway stretch: a broker's order through KOV_Service
// (Unix socket), KOV_RARE and mvr-fake-exchange (TCP), the report back to the broker's
// callback; its floor is a Unix hop and a TCP hop. The whole road: a FIX client's order
// through InboundLink (TCP), the host and the gateway trader, KOV_Service (Unix socket),
// KOV_RARE and the fake exchange (TCP), and its execution report back; its floor is a TCP, a
// Unix and a TCP hop. Flow limits are set so they never bind.
#include "bench/common/ratio_report.h"
#include "bench/common/round_trips.h"
#include "bench/road/hop_chain.h"
#include "bench/road/roads.h"

namespace {

using mvr::bench::GatewayStretch;
using mvr::bench::WholeRoad;

// A new order as long as the exchange wants it, and its accepted-order report's length.
constexpr std::size_t kOrderLength = 253;
constexpr std::size_t kReportLength = 327;
// A FIX order and its execution report, about as long as the road's.
constexpr std::size_t kFixOrderLength = 220;
constexpr std::size_t kFixReportLength = 490;

template <class Road> void MeasureRoad(benchmark::State& state, Road& road) {
    mvr::bench::MeasureRoundTrips(state, [&] { road.RoundTrip(); });
}

void BM_GatewayStretch(benchmark::State& state) {
    try {
        GatewayStretch road;
        MeasureRoad(state, road);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_GatewayStretch)->UseRealTime()->MinTime(3.0);

void BM_GatewayStretchFloor(benchmark::State& state) {
    using mvr::bench::Hop;
    mvr::bench::HopChain chain({Hop::unix_socket, Hop::tcp}, kOrderLength, kReportLength);
    MeasureRoad(state, chain);
}
BENCHMARK(BM_GatewayStretchFloor)->UseRealTime()->MinTime(3.0);

void BM_WholeRoad(benchmark::State& state) {
    try {
        WholeRoad road;
        MeasureRoad(state, road);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_WholeRoad)->UseRealTime()->MinTime(3.0);

void BM_WholeRoadFloor(benchmark::State& state) {
    using mvr::bench::Hop;
    mvr::bench::HopChain chain({Hop::tcp, Hop::unix_socket, Hop::tcp}, kFixOrderLength,
                               kFixReportLength);
    MeasureRoad(state, chain);
}
BENCHMARK(BM_WholeRoadFloor)->UseRealTime()->MinTime(3.0);

constexpr mvr::bench::RatioPair kRoadRatios[] = {
    {"BM_WholeRoad/min_time:3.000/real_time", "BM_WholeRoadFloor/min_time:3.000/real_time"},
    {"BM_GatewayStretch/min_time:3.000/real_time",
     "BM_GatewayStretchFloor/min_time:3.000/real_time"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRoadRatios);
}
