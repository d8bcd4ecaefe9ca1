// Orders per second and round-trip percentiles of an order frame sent by the session of
// connection 0 through KOV_RARE (created by class id) to the fake exchange, which answers
// each with a reply frame that comes back to the session's owner. The reference is the
// same frames echoed over two plain loopback sockets, measured in the same run.
#include "bench/common/ratio_report.h"
#include "gateway/session/ctci_protocol.h"
#include "interfaces/classes.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "tests/peers/exchange/fake_exchange.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFirm = 4444;
constexpr auto kWait = std::chrono::seconds(30);
const std::u16string kOrder = u"MBorder-0000000000000000000000000000000000000000";

std::u16string Wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// The connection's side: runs posted tasks when asked and counts received frames.
class Owner final : public mvr4::server::IHandle {
public:
    HRESULT HandleCTRL(std::u16string_view, std::uint32_t, bool, bool) override { return S_OK; }
    HRESULT HandleDATA(std::u16string_view, std::uint8_t, std::uint32_t, bool sent, std::uint64_t,
                       std::uint64_t) override {
        if (!sent) {
            std::lock_guard lock(mutex_);
            ++received_;
            cv_.notify_all();
        }
        return S_OK;
    }
    HRESULT HandleNetError(std::u16string_view, HRESULT) override { return S_OK; }
    HRESULT PostTask(mvr4::server::Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        cv_.notify_all();
        return S_OK;
    }
    void RunNextTask() {
        mvr4::server::Task task;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, kWait, [&] { return !tasks_.empty(); }))
                throw std::runtime_error("no task posted");
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    void WaitReceived(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kWait, [&] { return received_ >= count; }))
            throw std::runtime_error("no reply");
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<mvr4::server::Task> tasks_;
    std::uint64_t received_ = 0;
};

HKEY CreateKey(HKEY parent, const char16_t* name) {
    HKEY key = nullptr;
    RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    return key;
}

std::u16string Port(std::uint16_t port) {
    return Wide(std::to_string(port));
}

// A logged-in session over the transport, and an exchange that answers every order.
class Road {
public:
    Road() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tcpbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("no temp dir");
        dir_ = pattern;
        ::setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        const auto library =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libKOV_RARE.so";
        void* handle = dlopen(library.c_str(), RTLD_NOW);
        const auto register_server =
            handle ? reinterpret_cast<DllRegisterServerFn>(dlsym(handle, "DllRegisterServer"))
                   : nullptr;
        if (!register_server || register_server() != S_OK)
            throw std::runtime_error("cannot register KOV_RARE");

        root_.reset(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service"));
        mvr::registry::SetDWORDValue(root_.get(), u"FirmID", kFirm);
        mvr::registry::SetDWORDValue(root_.get(), u"ServerID", 3);
        for (const char16_t* name : {u"CTCI", u"VORN", u"TPZ"}) {
            const mvr::registry::UniqueKey section(CreateKey(root_.get(), name));
            mvr::registry::UniqueKey(CreateKey(section.get(), u"private"));
            mvr::registry::SetStringValue(section.get(), u"CommsLoginPassword", u"s3cret");
        }
        const std::uint16_t data_port = mvr::peers::FreePort();
        const mvr::registry::UniqueKey ctci(CreateKey(root_.get(), u"CTCI"));
        mvr::registry::SetStringValue(ctci.get(), u"LocalIPAddress", u"127.0.0.1");
        mvr::registry::SetStringValue(ctci.get(), u"LocalDataPortNumber", Port(data_port));
        mvr::registry::SetStringValue(ctci.get(), u"LocalControlPortNumber",
                                      Port(mvr::peers::FreePort()));
        mvr::registry::SetStringValue(ctci.get(), u"RemoteIPAddress", u"127.0.0.1");
        mvr::registry::SetStringValue(ctci.get(), u"RemoteHostname", u"");
        mvr::registry::SetStringValue(ctci.get(), u"RemoteControlPortNumber",
                                      Port(exchange_.ControlPort()));

        mvr4::server::SessionServices services;
        services.stop_service = [] {};
        protocol_ = std::make_unique<mvr4::server::CTCI_Protocol>(
            0, mvr::classes::kMCT_TCP.clsid, root_.get(), owner_, std::move(services));
        if (protocol_->Initialize(nullptr) != S_OK || protocol_->OpenTransport(30000) != S_OK ||
            !exchange_.AcceptControl() || !exchange_.ConnectData(data_port))
            throw std::runtime_error("cannot open the line");
        owner_.RunNextTask(); // LOGIN
        exchange_.ReadControl();
        exchange_.SendControl(mvr::peers::ExchangeControl(1, mvr::peers::kLoginAccepted, kFirm));
        exchange_.SendControl(
            mvr::peers::ExchangeControl(2, mvr::peers::kLastReceived, kFirm, "00000000"));
        owner_.RunNextTask(); // LASTRECVD
        exchange_.ReadControl();
        if (!protocol_->IsSessionUsable())
            throw std::runtime_error("session not usable");
        answering_ = std::thread([this] { Answer(); });
    }
    ~Road() {
        stop_ = true;
        exchange_.Data().Reset();
        answering_.join();
        protocol_->Terminate();
        protocol_.reset();
        root_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // One order out and its reply back.
    void RoundTrip() {
        std::u16string text = kOrder;
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        if (protocol_->SendCTCIMessage('A', text, 0, sequence, transmitted) != S_OK)
            throw std::runtime_error("send refused");
        owner_.WaitReceived(++replies_);
    }

private:
    void Answer() {
        std::uint32_t sequence = 0;
        while (!stop_) {
            const auto order = exchange_.ReadData(1000);
            if (!order)
                continue;
            exchange_.SendData(
                mvr::peers::SessionFrame(++sequence, kFirm, "CA" + order->substr(17, 40)));
        }
    }

    std::filesystem::path dir_;
    mvr::peers::FakeExchange exchange_;
    mvr::registry::UniqueKey root_;
    Owner owner_;
    std::unique_ptr<mvr4::server::CTCI_Protocol> protocol_;
    std::thread answering_;
    std::atomic<bool> stop_{false};
    std::uint64_t replies_ = 0;
};

// Two plain sockets; the far one answers each frame with a frame of the same size.
class RawEcho {
public:
    RawEcho() {
        const std::uint16_t port = exchange_.ControlPort();
        auto client = mvr::peers::PeerSocket::ConnectTo(port);
        if (!client || !exchange_.AcceptControl())
            throw std::runtime_error("no raw pair");
        client_ = std::move(*client);
        frame_ = mvr::peers::SessionFrame(1, kFirm, std::string(kOrder.begin(), kOrder.end()));
        echo_ = std::thread([this] {
            while (!stop_) {
                const auto got = exchange_.Control().ReadExactly(frame_.size(), 1000);
                if (got)
                    exchange_.Control().SendAll(*got);
            }
        });
    }
    ~RawEcho() {
        stop_ = true;
        echo_.join();
    }
    void RoundTrip() {
        if (!client_.SendAll(frame_) || !client_.ReadExactly(frame_.size()))
            throw std::runtime_error("raw echo failed");
    }

private:
    mvr::peers::FakeExchange exchange_;
    mvr::peers::PeerSocket client_;
    std::string frame_;
    std::thread echo_;
    std::atomic<bool> stop_{false};
};

template <class Pair> void Measure(benchmark::State& state, Pair& pair) {
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        pair.RoundTrip();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["orders_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OrderRoundTrip(benchmark::State& state) {
    Road road;
    Measure(state, road);
}
BENCHMARK(BM_OrderRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_RawEcho(benchmark::State& state) {
    RawEcho echo;
    Measure(state, echo);
}
BENCHMARK(BM_RawEcho)->UseRealTime()->MinTime(2.0);

constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_OrderRoundTrip/min_time:2.000/real_time", "BM_RawEcho/min_time:2.000/real_time"}};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
