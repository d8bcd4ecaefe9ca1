// Orders per second and round-trip percentiles of an order frame sent through KOV_RARE
// (created by class id) to the fake exchange, which answers each with a reply frame: once
// from the session of connection 0, whose owner gets the reply, and once from the whole
// connection 0 (flow control, data log, worker), whose client book gets it. The reference
// is the same frames echoed over two plain loopback sockets, measured in the same run.
#include "bench/common/ratio_report.h"
#include "bench/common/round_trips.h"
#include "gateway/session/connection_kinds.h"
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
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFirm = 4444;
constexpr auto kWait = std::chrono::seconds(30);
const std::u16string kOrder = u"MBorder-0000000000000000000000000000000000000000";

// A reply of this server (3) that completes the order ('C'), so flow control lets the
// next one go.
std::string Reply() {
    std::string text(230, 'r');
    text.replace(0, 2, "TB");
    text[4] = '3';
    text[5] = 'A';
    text[222] = 'C';
    return text;
}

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

// The service's client book as the connection sees it; counts the replies to brokers.
class Book final : public mvr4::server::IClientBook {
public:
    HRESULT NotifyBrokersCTCI(std::uint8_t, std::uint8_t, std::u16string_view, std::uint32_t,
                              std::uint64_t, std::uint64_t) override {
        std::lock_guard lock(mutex_);
        ++received_;
        cv_.notify_all();
        return S_OK;
    }
    HRESULT BroadcastKOVMessage(std::u16string_view) override { return S_OK; }
    HRESULT NotifyAdminsCCM(std::uint8_t, std::u16string_view, bool, std::uint64_t) override {
        return S_OK;
    }
    HRESULT NotifyAdminsData(std::uint8_t, std::u16string_view, std::uint32_t, bool, std::uint64_t,
                             std::uint64_t) override {
        return S_OK;
    }
    HRESULT NotifyAdminsError(std::u16string_view, HRESULT) override { return S_OK; }

    void WaitReceived(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kWait, [&] { return received_ >= count; }))
            throw std::runtime_error("no reply");
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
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

// The gateway's registry (with KOV_RARE registered) in a temp directory, and an exchange
// that logs the session in and then answers every order.
class Site {
public:
    Site() {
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
        const mvr::registry::UniqueKey ctci(CreateKey(root_.get(), u"CTCI"));
        mvr::registry::SetStringValue(ctci.get(), u"LocalIPAddress", u"127.0.0.1");
        mvr::registry::SetStringValue(ctci.get(), u"LocalDataPortNumber", Port(data_port_));
        mvr::registry::SetStringValue(ctci.get(), u"LocalControlPortNumber",
                                      Port(mvr::peers::FreePort()));
        mvr::registry::SetStringValue(ctci.get(), u"RemoteIPAddress", u"127.0.0.1");
        mvr::registry::SetStringValue(ctci.get(), u"RemoteHostname", u"");
        mvr::registry::SetStringValue(ctci.get(), u"RemoteControlPortNumber",
                                      Port(exchange_.ControlPort()));
    }
    ~Site() {
        StopAnswering();
        root_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    HKEY Root() const { return root_.get(); }
    const std::filesystem::path& Dir() const { return dir_; }

    // Takes the line the gateway opened and logs it in; `run_task` lets a caller without a
    // worker run the session's posted task before each answer is read.
    void LogIn(const std::function<void()>& run_task) {
        if (!exchange_.AcceptControl() || !exchange_.ConnectData(data_port_))
            throw std::runtime_error("cannot open the line");
        run_task(); // LOGIN
        exchange_.ReadControl();
        exchange_.SendControl(mvr::peers::ExchangeControl(1, mvr::peers::kLoginAccepted, kFirm));
        exchange_.SendControl(
            mvr::peers::ExchangeControl(2, mvr::peers::kLastReceived, kFirm, "00000000"));
        run_task(); // LASTRECVD
        exchange_.ReadControl();
        answering_ = std::thread([this] { Answer(); });
    }
    void StopAnswering() {
        if (!answering_.joinable())
            return;
        stop_ = true;
        exchange_.Data().Reset();
        answering_.join();
    }

private:
    void Answer() {
        const std::string reply = Reply();
        std::uint32_t sequence = 0;
        while (!stop_) {
            if (exchange_.ReadData(1000))
                exchange_.SendData(mvr::peers::SessionFrame(++sequence, kFirm, reply));
        }
    }

    std::filesystem::path dir_;
    mvr::peers::FakeExchange exchange_;
    std::uint16_t data_port_ = mvr::peers::FreePort();
    mvr::registry::UniqueKey root_;
    std::thread answering_;
    std::atomic<bool> stop_{false};
};

// A logged-in session over the transport; the bench runs its posted tasks.
class Road {
public:
    Road() {
        mvr4::server::SessionServices services;
        services.stop_service = [] {};
        protocol_ = std::make_unique<mvr4::server::CTCI_Protocol>(
            0, mvr::classes::kMCT_TCP.clsid, site_.Root(), owner_, std::move(services));
        if (protocol_->Initialize(nullptr) != S_OK || protocol_->OpenTransport(30000) != S_OK)
            throw std::runtime_error("cannot open the line");
        site_.LogIn([this] { owner_.RunNextTask(); });
        if (!protocol_->IsSessionUsable())
            throw std::runtime_error("session not usable");
    }
    ~Road() {
        site_.StopAnswering();
        protocol_->Terminate();
        protocol_.reset();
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
    Site site_;
    Owner owner_;
    std::unique_ptr<mvr4::server::CTCI_Protocol> protocol_;
    std::uint64_t replies_ = 0;
};

// Connection 0 as the gateway runs it: its worker on the system clock opens the session,
// each order passes flow control and is stored in a real data log with its reply.
class ConnectionRoad {
public:
    ConnectionRoad() {
        log_ =
            std::make_shared<mvr4::server::DataLog>((site_.Dir() / "data.log").string(), kLogBytes);
        mvr4::server::GatewayConnectionServices services;
        services.session.stop_service = [] {};
        services.client_book = [book = book_] {
            return std::weak_ptr<mvr4::server::IClientBook>(book);
        };
        connection_ = std::make_unique<mvr4::server::KOV_Connection>(
            std::make_shared<mvr4::server::GatewayStore>(log_), site_.Root(), std::move(services));
        if (connection_->Initialize() != S_OK || connection_->Connect(-1, nullptr) != S_OK)
            throw std::runtime_error("cannot start the connection");
        site_.LogIn([] {}); // the worker runs the tasks
        const auto deadline = Clock::now() + kWait;
        while (connection_->IsConnectionOK() != S_OK) {
            if (Clock::now() > deadline)
                throw std::runtime_error("connection not usable");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ConnectionRoad() {
        site_.StopAnswering();
        connection_->Terminate();
        connection_.reset();
    }

    void RoundTrip() {
        std::u16string text = kOrder;
        std::uint32_t message_id = 0;
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        if (connection_->SendCTCIMessage('A', text, 0, message_id, sequence, transmitted) != S_OK)
            throw std::runtime_error("send refused");
        book_->WaitReceived(++replies_);
    }

private:
    // Room for every order and reply of a run without the log filling up.
    static constexpr std::uint32_t kLogBytes = 512u << 20;

    Site site_;
    std::shared_ptr<Book> book_ = std::make_shared<Book>();
    std::shared_ptr<mvr4::server::DataLog> log_;
    std::unique_ptr<mvr4::server::GatewayConnection> connection_;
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
    mvr::bench::MeasureRoundTrips(state, [&] { pair.RoundTrip(); });
    state.counters["orders_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OrderRoundTrip(benchmark::State& state) {
    Road road;
    Measure(state, road);
}
BENCHMARK(BM_OrderRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_ConnectionRoundTrip(benchmark::State& state) {
    ConnectionRoad road;
    Measure(state, road);
}
BENCHMARK(BM_ConnectionRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_RawEcho(benchmark::State& state) {
    RawEcho echo;
    Measure(state, echo);
}
BENCHMARK(BM_RawEcho)->UseRealTime()->MinTime(2.0);

constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_OrderRoundTrip/min_time:2.000/real_time", "BM_RawEcho/min_time:2.000/real_time"},
    {"BM_ConnectionRoundTrip/min_time:2.000/real_time", "BM_RawEcho/min_time:2.000/real_time"}};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
