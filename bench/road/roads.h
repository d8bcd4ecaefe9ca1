#pragma once
// The two stretches of the road as running processes, each driven one order at a time:
// the gateway stretch (this process a broker of KOV_Service, which sends through KOV_RARE
// to mvr-fake-exchange) and the whole road (this process a FIX client of QSV_Service's
// InboundLink, whose gateway trader sends through KOV_Service). Shared by the benchmark
// and the profiling driver.
#include "bench/road/fix_session.h"
#include "tests/road/road_broker.h"
#include "tests/road/road_rig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace mvr::bench {

// The processes of a stretch by name, for a profiler to attach to.
using RoadPids = std::vector<std::pair<std::string, pid_t>>;

// mvr-fake-exchange and KOV_Service as processes; this process registers as a broker.
class GatewayStretch {
public:
    GatewayStretch();
    // One order and its report; throws when it is refused or no report comes in time.
    void RoundTrip();
    RoadPids Pids();

private:
    road::RoadRig rig_;
    std::unique_ptr<road::RoadBroker> broker_;
    const std::string order_;
    std::size_t reports_ = 0;
};

// The fake exchange, KOV_Service and QSV_Service as processes; this process is the FIX
// client.
class WholeRoad {
public:
    WholeRoad();
    void RoundTrip();
    RoadPids Pids();

private:
    road::RoadRig rig_;
    std::unique_ptr<FixSession> session_;
    std::uint64_t orders_ = 0;
};

} // namespace mvr::bench
