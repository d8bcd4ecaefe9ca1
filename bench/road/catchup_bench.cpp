// What a gateway trader cut off from the gateway takes to catch up, through the real
// processes on loopback: the host (QSV_Service) is stopped while the exchange sends a
// backlog of broadcasts and then the fill of the client's open order, to a gateway holding a
// given number of MiB for the host's traders (0: its default), until the gateway gives up on
// the trader; timed from when the host runs again until the fill reaches the client, per
// message. The reference, in the same run: the same road taking broadcasts and the fill
// live, the trader never cut off. Each reports the host's peak memory (VmHWM, MiB) and
// whether the fill was lost, and whether a fetch of what was missed failed (which made the
// catch-up give up and skip the rest, when it could not fetch in pieces).
// Beside it, how long the first live message waits once a catch-up during the exchange's flow
// is over, against the same in the flow taken live.
#include "bench/common/ratio_report.h"
#include "bench/road/fix_session.h"
#include "tests/road/broadcasting_exchange.h"
#include "tests/road/road_rig.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using mvr::road::BroadcastingExchange;
using mvr::road::RoadRig;

constexpr std::uint32_t kCallbackTimeoutMs = 3000;
// The largest data log the gateway takes: a million broadcasts fill more than its default.
constexpr std::uint32_t kDataLogMiB = 500;
constexpr auto kFillBound = std::chrono::minutes(30);
// A trader whose catch-up gave up is not waited for any longer than this.
constexpr auto kGaveUpWait = std::chrono::seconds(60);
constexpr auto kSlice = std::chrono::seconds(5);

void Check(bool ok, const std::string& what, const RoadRig& rig) {
    if (!ok)
        throw std::runtime_error(what + "\n" + rig.Story());
}

// A process's peak resident memory in MiB, from /proc.
double PeakMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct Outcome {
    double seconds = 0;
    double peak_mib = 0;
    bool lost = false;
    // The trader's first report that it could not get what it missed, if any.
    std::string fetch_failure;
};

// The first line of the host's event log that reports a fetch of what was missed failing.
std::string FetchFailure(RoadRig& rig) {
    const std::string events = rig.Host()->EventLogText();
    const auto at = events.find("GetLostMessages");
    if (at == std::string::npos)
        return {};
    const auto begin = events.rfind('\n', at);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    return events.substr(from, events.find('\n', at) - from);
}

// Waits for the fill of C1 from `start`; a fill that does not come within kGaveUpWait of the
// trader reporting that it could not get what it missed counts as lost.
Outcome AwaitFill(RoadRig& rig, mvr::bench::FixSession& session, Clock::time_point start) {
    Outcome outcome;
    std::optional<Clock::time_point> gave_up;
    for (;;) {
        if (session.AwaitReport("C1", "F", Clock::now() + kSlice))
            break;
        const auto now = Clock::now();
        if (!gave_up && !FetchFailure(rig).empty())
            gave_up = now;
        if ((gave_up && now - *gave_up > kGaveUpWait) || now - start > kFillBound) {
            outcome.lost = true;
            break;
        }
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.peak_mib = PeakMiB(rig.Host()->Pid());
    outcome.fetch_failure = FetchFailure(rig);
    return outcome;
}

// The road up to the client's order C1, accepted and reported.
struct Road {
    explicit Road(std::uint32_t caller_mib)
        : rig(mvr::road::RoadOptions{.callback_timeout_ms = kCallbackTimeoutMs,
                                     .caller_memory = caller_mib << 20,
                                     .data_log_mib = kDataLogMiB}),
          exchange(rig.Settings().ports.gateway_data) {
        rig.UseExchangePort(exchange.Port());
        Check(rig.StartPrimary().empty(), "the gateway did not start", rig);
        Check(exchange.LogIn(), "the gateway did not log in", rig);
        Check(rig.StartHost().empty(), "the host did not start", rig);
        session = std::make_unique<mvr::bench::FixSession>(
            rig.Settings().ports.fix, mvr::road::kRoadClient, mvr::road::kRoadTrader);
        session->LogOn();
        session->SendOrder("C1");
        const auto text = exchange.TakeOrder();
        Check(text.has_value(), "no order", rig);
        order = exchange.Accept(*text);
        Check(order.has_value(), "the order was not accepted", rig);
        Check(session->AwaitReport("C1", "0", Clock::now() + std::chrono::seconds(60)),
              "no report of the order", rig);
    }

    RoadRig rig;
    BroadcastingExchange exchange;
    std::unique_ptr<mvr::bench::FixSession> session;
    std::optional<mvr::peers::LiveOrder> order;
};

void Report(benchmark::State& state, const Outcome& outcome, int messages) {
    state.SetIterationTime(outcome.seconds / messages);
    state.counters["seconds"] = outcome.seconds;
    state.counters["host_peak_MiB"] = outcome.peak_mib;
    state.counters["lost"] = outcome.lost ? 1 : 0;
    state.counters["fetch_failed"] = outcome.fetch_failure.empty() ? 0 : 1;
    state.SetLabel(outcome.fetch_failure.substr(0, 300));
}

// The host stalled while the exchange sends `backlog` broadcasts and a fill of C1, until the
// gateway gives up on the trader; `meanwhile` then, before the host runs again.
template <class Meanwhile> void CutOff(Road& road, int backlog, Meanwhile meanwhile) {
    const mvr::road::Stalled stalled(*road.rig.Host());
    Check(road.exchange.Broadcast(backlog) && road.exchange.Fill(*road.order),
          "the exchange could not send", road.rig);
    Check(road.rig.Primary()->Logs("did not answer a callback in time"),
          "the gateway did not give up on the trader", road.rig);
    meanwhile();
}

// args: the backlog, the MiB the gateway holds for the host (0: its default).
void BM_CatchUp(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    const auto caller_mib = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state) {
        try {
            Road road(caller_mib);
            CutOff(road, backlog, [] {});
            Report(state, AwaitFill(road.rig, *road.session, Clock::now()), backlog + 1);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

// args: the broadcasts, taken live.
void BM_LiveFlow(benchmark::State& state) {
    const int flow = static_cast<int>(state.range(0));
    for (auto _ : state) {
        try {
            Road road(0);
            const auto start = Clock::now();
            Check(road.exchange.Broadcast(flow) && road.exchange.Fill(*road.order),
                  "the exchange could not send", road.rig);
            Report(state, AwaitFill(road.rig, *road.session, start), flow + 1);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

// Sends the next fill of C1 and times it until the client has it.
double NextFillSeconds(Road& road) {
    const auto start = Clock::now();
    Check(road.exchange.Fill(*road.order), "the exchange could not send", road.rig);
    Check(road.session->AwaitReport("C1", "F", start + kFillBound), "the next fill did not come",
          road.rig);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ReportLive(benchmark::State& state, double live, double before) {
    state.SetIterationTime(live);
    state.counters["live_seconds"] = live;
    state.counters["seconds_before"] = before;
}

// args: the backlog, the MiB the gateway holds for the host (0: its default). The host is
// stalled while the backlog and a fill of C1 are sent, until the gateway gives up on the
// trader; the exchange's flow of broadcasts goes on from then on, through the catch-up. Timed:
// from the client's receipt of that fill, the end of the backlog, to its receipt of the next
// fill, sent then: how long the first live message waits once the catch-up is over.
void BM_FirstLiveAfterCatchUp(benchmark::State& state) {
    const int backlog = static_cast<int>(state.range(0));
    const auto caller_mib = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state) {
        try {
            Road road(caller_mib);
            CutOff(road, backlog, [&] { road.exchange.StartFlow(); });
            const Outcome caught_up = AwaitFill(road.rig, *road.session, Clock::now());
            Check(!caught_up.lost, "the backlog's fill did not come", road.rig);
            const double live = NextFillSeconds(road);
            road.exchange.StopFlow();
            ReportLive(state, live, caught_up.seconds);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

// The reference: the same two fills in the same flow, the trader never cut off.
void BM_FirstLiveInFlow(benchmark::State& state) {
    for (auto _ : state) {
        try {
            Road road(0);
            road.exchange.StartFlow();
            const double before = NextFillSeconds(road);
            const double live = NextFillSeconds(road);
            road.exchange.StopFlow();
            ReportLive(state, live, before);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

void Once(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// The cases: a backlog beyond one answer at a small bound, a long one at the default
// bound, and a whole million at the default and at 1 GiB.
BENCHMARK(BM_CatchUp)->Apply(Once)->Args({100000, 32})->Args({300000, 0})->Args({1000000, 0});
BENCHMARK(BM_CatchUp)->Apply(Once)->Args({1000000, 1024});
// Below the gateway's bound on callbacks waiting for one client.
BENCHMARK(BM_LiveFlow)->Apply(Once)->Arg(50000);
// A catch-up with the exchange's flow going on, at a small bound and at the default.
BENCHMARK(BM_FirstLiveAfterCatchUp)->Apply(Once)->Args({100000, 32})->Args({20000, 0});
BENCHMARK(BM_FirstLiveInFlow)->Apply(Once);

constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_CatchUp/100000/32/iterations:1/manual_time", "BM_LiveFlow/50000/iterations:1/manual_time"},
    {"BM_CatchUp/300000/0/iterations:1/manual_time", "BM_LiveFlow/50000/iterations:1/manual_time"},
    {"BM_CatchUp/1000000/0/iterations:1/manual_time", "BM_LiveFlow/50000/iterations:1/manual_time"},
    {"BM_FirstLiveAfterCatchUp/100000/32/iterations:1/manual_time",
     "BM_FirstLiveInFlow/iterations:1/manual_time"},
    {"BM_FirstLiveAfterCatchUp/20000/0/iterations:1/manual_time",
     "BM_FirstLiveInFlow/iterations:1/manual_time"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
