// Clients whose orders outrun the gateway, through the real processes on loopback: three of
// the road's QuickFIX clients (on the system's dictionary), each on a scheduler of its own
// whose trader sends on connection 0, send their orders back to back once each has had a
// first order answered; the gateway runs freely, or is held still (SIGSTOP) 4 s and let go
// 1 s in turn until every order is answered. Timed from the burst to the last answer, per
// order; reports the orders refused and the seconds. The reference, in the same run: as many
// orders with the gateway running freely.
#include "bench/common/ratio_report.h"
#include "tests/road/road_rig.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using mvr::road::RoadProcess;
using mvr::road::RoadRig;

constexpr int kClients = 3;
constexpr auto kStill = std::chrono::seconds(4);
constexpr auto kMoving = std::chrono::seconds(1);
// Longer than any call to a gateway held still.
constexpr std::uint32_t kCallTimeoutMs = 60'000;
constexpr auto kClientBound = std::chrono::seconds(3600);

void Check(bool ok, const std::string& what, const RoadRig& rig) {
    if (!ok)
        throw std::runtime_error(what + "\n" + rig.Story());
}

// The whole number after `label` in the client's "BURST ..." line.
long Said(const std::string& output, const std::string& label) {
    const auto burst = output.find("BURST ");
    const auto at = burst == std::string::npos ? burst : output.find(label, burst);
    if (at == std::string::npos)
        throw std::runtime_error("no \"" + label + "\" in the client's output");
    return std::stol(output.substr(at + label.size()));
}

// Holds the gateway still and lets it go in turn until told to stop; it runs again at the end.
class PausingGateway {
public:
    explicit PausingGateway(RoadProcess& gateway) : gateway_(gateway), thread_([this] { Run(); }) {}
    ~PausingGateway() {
        stop_ = true;
        thread_.join();
    }
    PausingGateway(const PausingGateway&) = delete;
    PausingGateway& operator=(const PausingGateway&) = delete;

private:
    void Run() {
        while (!stop_) {
            gateway_.Signal(SIGSTOP);
            Sleep(kStill);
            gateway_.Signal(SIGCONT);
            Sleep(kMoving);
        }
    }
    void Sleep(Clock::duration span) const {
        const auto until = Clock::now() + span;
        while (!stop_ && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    RoadProcess& gateway_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// args: the orders of each client, whether the gateway is held still in turn.
void BM_Burst(benchmark::State& state) {
    const int orders = static_cast<int>(state.range(0));
    const bool pausing = state.range(1) != 0;
    for (auto _ : state) {
        try {
            RoadRig rig(
                mvr::road::RoadOptions{.call_timeout_ms = kCallTimeoutMs, .traders_on_zero = true});
            Check(rig.StartExchange().empty(), "the exchange did not start", rig);
            Check(rig.StartPrimary().empty(), "the gateway did not start", rig);
            Check(rig.Primary()->Logs("Connection with COMMS(CID=0) established"),
                  "the gateway did not log in", rig);
            Check(rig.StartHost().empty(), "the host did not start", rig);
            const auto go = rig.Dir() / "burst";
            std::vector<std::unique_ptr<RoadProcess>> clients;
            for (int n = 0; n < kClients; ++n)
                clients.push_back(rig.BurstClient(n, "client" + std::to_string(n), orders,
                                                  "P" + std::to_string(n) + "-", go));
            for (const auto& client : clients)
                Check(client->Says("HOLDING"), "a client had no first answer", rig);
            {
                std::optional<PausingGateway> pause;
                if (pausing)
                    pause.emplace(*rig.Primary());
                std::ofstream(go) << "now\n";
                for (const auto& client : clients)
                    Check(client->Wait(kClientBound) == 0, "a client failed", rig);
            }
            long refused = 0, most_ms = 0;
            for (const auto& client : clients) {
                refused += Said(client->Output(), "REFUSED ");
                most_ms = std::max(most_ms, Said(client->Output(), " IN "));
            }
            const double seconds = static_cast<double>(most_ms) / 1000.0;
            state.SetIterationTime(seconds / (kClients * orders));
            state.counters["seconds"] = seconds;
            state.counters["refused"] = static_cast<double>(refused);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

void Once(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// Three clients of 10,000 orders each, the gateway free; three of 6,000, the gateway held
// still 4 s and let go 1 s in turn, against the same with the gateway free.
BENCHMARK(BM_Burst)->Apply(Once)->Args({10000, 0})->Args({6000, 1})->Args({6000, 0});

constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_Burst/6000/1/iterations:1/manual_time", "BM_Burst/6000/0/iterations:1/manual_time"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
