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
#include "bench/road/fix_session.h"
#include "bench/road/hop_chain.h"
#include "tests/road/road_broker.h"
#include "tests/road/road_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportWait = std::chrono::seconds(30);
// A new order as long as the exchange wants it, and its accepted-order report's length.
constexpr std::size_t kOrderLength = 253;
constexpr std::size_t kReportLength = 327;

// mvr-fake-exchange and KOV_Service as processes; this process registers as a broker.
class GatewayStretch {
public:
    GatewayStretch() : rig_(mvr::road::RoadOptions{}) {
        Check(rig_.StartExchange());
        Check(rig_.StartPrimary());
        if (!rig_.Exchange()->Says("RECEIVED 406"))
            throw std::runtime_error("the gateway did not log in:\n" + rig_.Story());
        ::setenv("MVR_REGISTRY", rig_.PrimaryRegistryFile().c_str(), 1);
        std::string failure;
        broker_ = mvr::road::RoadBroker::Register(u"primary", failure);
        if (!broker_)
            throw std::runtime_error(failure + "\n" + rig_.Story());
        if (!broker_->AwaitConnection(kReportWait))
            throw std::runtime_error("connection 0 not usable");
    }

    void RoundTrip() {
        if (const HRESULT hr = broker_->Send(order_); hr != S_OK)
            throw std::runtime_error("order " + std::to_string(reports_ + 1) +
                                     " was refused: " + std::to_string(hr) + "\n" + rig_.Story());
        if (!broker_->Reports().Await(++reports_, kReportWait))
            throw std::runtime_error("no report within 30 s");
    }

private:
    static void Check(const std::string& failure) {
        if (!failure.empty())
            throw std::runtime_error(failure);
    }

    mvr::road::RoadRig rig_;
    std::unique_ptr<mvr::road::RoadBroker> broker_;
    const std::string order_ = mvr::road::RoadOrderText("BENCH");
    std::size_t reports_ = 0;
};

// A FIX order and its execution report, about as long as the road's.
constexpr std::size_t kFixOrderLength = 220;
constexpr std::size_t kFixReportLength = 490;

// The fake exchange, KOV_Service and QSV_Service as processes; this process is the FIX
// client.
class WholeRoad {
public:
    WholeRoad() : rig_(mvr::road::RoadOptions{}) {
        Check(rig_.StartExchange());
        Check(rig_.StartPrimary());
        if (!rig_.Exchange()->Says("RECEIVED 406"))
            throw std::runtime_error("the gateway did not log in:\n" + rig_.Story());
        Check(rig_.StartHost());
        session_ = std::make_unique<mvr::bench::FixSession>(
            rig_.Settings().ports.fix, mvr::road::kRoadClient, mvr::road::kRoadTrader);
        session_->LogOn();
    }

    void RoundTrip() { session_->OrderRoundTrip("B" + std::to_string(++orders_)); }

private:
    static void Check(const std::string& failure) {
        if (!failure.empty())
            throw std::runtime_error(failure);
    }

    mvr::road::RoadRig rig_;
    std::unique_ptr<mvr::bench::FixSession> session_;
    std::uint64_t orders_ = 0;
};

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
