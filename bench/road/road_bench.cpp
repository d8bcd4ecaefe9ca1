// An order's round trip through the real processes on loopback, closed loop (one order out,
// its report back, then the next), against a chain of plain sockets with the same hops,
// measured in the same run. The gateway stretch: a broker's order through KOV_Service
// (Unix socket), KOV_RARE and mvr-fake-exchange (TCP), the report back to the broker's
// callback; its floor is a Unix hop and a TCP hop. Flow limits are set so they never bind.
#include "bench/common/ratio_report.h"
#include "bench/road/hop_chain.h"
#include "gateway/remote/remote.h"
#include "interfaces/broker_kov.h"
#include "interfaces/classes.h"
#include "interfaces/report.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/eventlog/eventlog.h"
#include "platform/rpc/rpc.h"
#include "tests/road/road_rig.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportWait = std::chrono::seconds(30);
// A new order as long as the exchange wants it, and its accepted-order report's length.
constexpr std::size_t kOrderLength = 253;
constexpr std::size_t kReportLength = 327;

// The broker's callback: counts the exchange's texts that reach it.
class CountingReport final : public mvr::ComObject<CountingReport, IReport> {
public:
    HRESULT NewCTCIMessage(LONG, BSTR, ULONG, ULONGLONG, ULONGLONG) override {
        {
            std::lock_guard lock(mutex_);
            ++received_;
        }
        cv_.notify_all();
        return S_OK;
    }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }

    bool Await(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kReportWait, [&] { return received_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t received_ = 0;
};

std::string ShortMachine() {
    const std::string machine = mvr::eventlog::MachineName();
    return machine.substr(0, machine.find('.'));
}

// mvr-fake-exchange and KOV_Service as processes; this process registers as a broker.
class GatewayStretch {
public:
    GatewayStretch() : rig_(mvr::road::RoadOptions{}) {
        Check(rig_.StartExchange());
        Check(rig_.StartPrimary());
        if (!rig_.Exchange()->Says("RECEIVED 406"))
            throw std::runtime_error("the gateway did not log in:\n" + rig_.Story());
        ::setenv("MVR_REGISTRY", rig_.PrimaryRegistryFile().c_str(), 1);
        mvr4::server::remote::RegisterRemoteInterfaces();
        std::u16string server = u"primary";
        COSERVERINFO info{};
        info.pwszName = server.data();
        MULTI_QI qi{};
        qi.pIID = &IBrokerKOV::iid;
        if (CoCreateInstanceEx(mvr::classes::kBrokerKOV.clsid, nullptr, CLSCTX_REMOTE_SERVER, &info,
                               1, &qi) != S_OK)
            throw std::runtime_error("no broker object");
        broker_ = mvr::ComPtr<IBrokerKOV>::Adopt(static_cast<IBrokerKOV*>(qi.pItf));
        const mvr::Bstr user(u"bench");
        const mvr::Bstr domain(u"BENCH");
        const std::string name = ShortMachine();
        const mvr::Bstr machine(std::u16string(name.begin(), name.end()));
        SHORT id = 0;
        if (broker_->Register(user.Get(), domain.Get(), machine.Get(),
                              static_cast<IReport*>(report_.Get()), &id) != S_OK)
            throw std::runtime_error("the broker was refused:\n" + rig_.Story());
        const auto until = Clock::now() + kReportWait;
        while (broker_->IsConnectionOK(0) != S_OK) {
            if (Clock::now() > until)
                throw std::runtime_error("connection 0 not usable");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::u16string order = u"MB";
        order.resize(kOrderLength, u'0');
        order_ = mvr::Bstr(order);
    }
    ~GatewayStretch() {
        if (broker_)
            broker_->Unregister();
        broker_ = {};
    }

    void RoundTrip() {
        ULONG id = 0, sequence = 0;
        ULONGLONG sent = 0;
        if (const HRESULT hr = broker_->NewMessage(0, order_.Get(), 0, &id, &sequence, &sent);
            hr != S_OK)
            throw std::runtime_error("order " + std::to_string(reports_ + 1) +
                                     " was refused: " + std::to_string(hr) + "\n" + rig_.Story());
        if (!report_->Await(++reports_))
            throw std::runtime_error("no report within 30 s");
    }

private:
    static void Check(const std::string& failure) {
        if (!failure.empty())
            throw std::runtime_error(failure);
    }

    mvr::road::RoadRig rig_;
    mvr::ComPtr<IBrokerKOV> broker_;
    mvr::ComPtr<CountingReport> report_ = CountingReport::Create();
    mvr::Bstr order_;
    std::uint64_t reports_ = 0;
};

template <class Road> void MeasureRoad(benchmark::State& state, Road& road) {
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        road.RoundTrip();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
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

constexpr mvr::bench::RatioPair kRoadRatios[] = {
    {"BM_GatewayStretch/min_time:3.000/real_time",
     "BM_GatewayStretchFloor/min_time:3.000/real_time"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRoadRatios);
}
