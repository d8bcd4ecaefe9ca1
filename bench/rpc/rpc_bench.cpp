// Round trips per second through the remote-object layer over its Unix socket: a small
// call (IBrokerKOV::IsConnectionOK) and a callback (IReport::NewKOVMessage, made by the
// server into the client), each against the floor measured in the same run: Cap'n
// Proto's own minimal echo over a Unix socket, called synchronously from one thread.
// Each benchmark reports "ratio_to_floor": its time per round trip over the floor's.
//
// Under load: 50 clients at once, each on its own connection and thread, calling
// without pause; against 50 echo clients of one single-threaded echo server. These
// report calls_per_s and p99_us, "ratio_to_floor" (the floor's throughput over ours)
// and "p99_ratio" (our 99th percentile latency over the floor's).
//
// Under a flood: a server of its own with a caller memory bound, flooded for five seconds
// by 40 connections of a second local user (nobody, when run as root) that keep 1 MiB
// calls going, while a client of ours makes small calls. Reports the server process's
// peak resident memory ("peak_rss_mib") beside what it held before ("baseline_rss_mib")
// and the bound ("bound_mib"), our client's slowest calls meanwhile, how long the flood took
// to end ("flood_s") and how its calls ended: answered, refused, or neither (their
// connection dropped: "flood_failed").
//
// Large answers: four clients at once asking for answers of about 2 MiB each from a server
// in a process of its own, against Cap'n Proto's own server of the same texts (below).
#include "bench/rpc/echo.capnp.h"

#include "gateway/remote/remote.h"
#include "interfaces/broker_kov.h"
#include "interfaces/report.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"

#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <kj/async-io.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mvr;

constexpr CLSID kBenchClsid = Guid("{3C1D7A52-9E4B-4F60-8A71-2B5C6D7E8F90}");

fs::path g_dir;
double g_floor_ns = 0; // the echo's time per round trip
std::mutex g_sink_mutex;
ComPtr<IReport> g_sink; // the server's proxy for the client's callback object

class BenchObject final : public ComObject<BenchObject, IBrokerKOV> {
public:
    HRESULT NewMessage(SHORT, BSTR, ULONGLONG, ULONG*, ULONG*, ULONGLONG*) override {
        return E_NOTIMPL;
    }
    HRESULT Register(BSTR, BSTR, BSTR, IUnknown* sink, SHORT* id) override {
        std::lock_guard lock(g_sink_mutex);
        g_sink.Reset();
        if (sink)
            sink->QueryInterface(IReport::iid, g_sink.PutVoid());
        *id = 1;
        return S_OK;
    }
    HRESULT Unregister() override { return S_OK; }
    HRESULT IsConnectionOK(SHORT) override { return S_OK; }
    HRESULT GetLostMessages(SHORT, ULONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                            SAFEARRAY**) override {
        return E_NOTIMPL;
    }
    HRESULT SendLostMessages(SHORT, ULONG) override { return S_OK; }
};

class BenchFactory final : public ComObject<BenchFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return BenchObject::Create()->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

class BenchSink final : public ComObject<BenchSink, IReport> {
public:
    HRESULT NewCTCIMessage(LONG, BSTR, ULONG, ULONGLONG, ULONGLONG) override { return S_OK; }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }
};

// A broker object of the bench class on the server configured under `name`.
ComPtr<IBrokerKOV> BrokerOn(std::u16string name) {
    COSERVERINFO info;
    info.pwszName = name.data();
    MULTI_QI qi;
    qi.pIID = &IBrokerKOV::iid;
    CoCreateInstanceEx(kBenchClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    return ComPtr<IBrokerKOV>::Adopt(static_cast<IBrokerKOV*>(qi.pItf));
}

// Our server and a client of it in this process.
struct Setup {
    Setup() {
        rpc::ServerConfig config;
        config.socket_path = (g_dir / "bench.sock").string();
        server = std::make_unique<rpc::Server>(config);
        DWORD cookie = 0;
        auto factory = BenchFactory::Create();
        server->RegisterClassObject(
            kBenchClsid, ComPtr<IClassFactory>(static_cast<IClassFactory*>(factory.Get())),
            &cookie);
        server->Start();
        server->Resume();
        socket_path = config.socket_path;
        Name(u"bench");
        broker = BrokerOn(u"bench");
        SHORT id = 0;
        auto sink = BenchSink::Create();
        if (broker)
            broker->Register(nullptr, nullptr, nullptr, static_cast<IReport*>(sink.Get()), &id);
    }
    // Lets clients reach this server by `name`.
    void Name(const std::u16string& name) const {
        HKEY raw = nullptr;
        const std::u16string key = std::u16string(rpc::kClientServersKey) + u"\\" + name;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &raw, nullptr);
        registry::UniqueKey k(raw);
        registry::SetStringValue(raw, u"SocketPath", text::FromUtf8(socket_path));
    }
    std::string socket_path;
    std::unique_ptr<rpc::Server> server;
    ComPtr<IBrokerKOV> broker;
};

// Lets clients reach the server at `socket` by `name`.
void SetSocket(const std::u16string& name, const std::string& socket) {
    HKEY raw = nullptr;
    const std::u16string key = std::u16string(rpc::kClientServersKey) + u"\\" + name;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                    nullptr);
    registry::UniqueKey k(raw);
    registry::SetStringValue(raw, u"SocketPath", text::FromUtf8(socket));
}

Setup& Ours() {
    static Setup setup;
    return setup;
}

class EchoImpl final : public Echo::Server {
    kj::Promise<void> echo(EchoContext context) override {
        context.getResults().setValue(context.getParams().getValue());
        return kj::READY_NOW;
    }
};

void ReportRatio(benchmark::State& state, double ns_per_trip) {
    state.SetItemsProcessed(state.iterations());
    if (g_floor_ns > 0)
        state.counters["ratio_to_floor"] = ns_per_trip / g_floor_ns;
}

double NsPerTrip(std::chrono::steady_clock::time_point start, benchmark::State& state) {
    const auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    return state.iterations() ? ns.count() / static_cast<double>(state.iterations()) : 0;
}

void BM_CapnpEchoFloor(benchmark::State& state) {
    const std::string path = (g_dir / "echo.sock").string();
    std::atomic<bool> listening{false};
    kj::MutexGuarded<kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>> stop;
    std::thread server([&] {
        auto io = kj::setupAsyncIo();
        capnp::TwoPartyServer rpc_server(kj::heap<EchoImpl>());
        auto addr = io.provider->getNetwork()
                        .parseAddress(kj::str("unix:", path.c_str()))
                        .wait(io.waitScope);
        auto listener = addr->listen();
        auto done = kj::newPromiseAndCrossThreadFulfiller<void>();
        *stop.lockExclusive() = kj::mv(done.fulfiller);
        listening = true;
        rpc_server.listen(*listener).exclusiveJoin(kj::mv(done.promise)).wait(io.waitScope);
    });
    while (!listening)
        std::this_thread::yield();
    {
        auto io = kj::setupAsyncIo();
        auto addr = io.provider->getNetwork()
                        .parseAddress(kj::str("unix:", path.c_str()))
                        .wait(io.waitScope);
        auto stream = addr->connect().wait(io.waitScope);
        capnp::TwoPartyClient client(*stream);
        auto echo = client.bootstrap().castAs<Echo>();
        std::uint64_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            auto req = echo.echoRequest();
            req.setValue(++value);
            benchmark::DoNotOptimize(req.send().wait(io.waitScope).getValue());
        }
        g_floor_ns = NsPerTrip(start, state);
        state.SetItemsProcessed(state.iterations());
    }
    KJ_IF_MAYBE (f, *stop.lockExclusive())
        (*f)->fulfill();
    server.join();
    fs::remove(path);
}

void BM_SmallCall(benchmark::State& state) {
    auto& ours = Ours();
    if (!ours.broker) {
        state.SkipWithError("no connection to the bench server");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(ours.broker->IsConnectionOK(0));
    ReportRatio(state, NsPerTrip(start, state));
}

void BM_Callback(benchmark::State& state) {
    Ours();
    ComPtr<IReport> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (!sink) {
        state.SkipWithError("no callback registered");
        return;
    }
    Bstr text(u"SRCON");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(sink->NewKOVMessage(text.Get()));
    ReportRatio(state, NsPerTrip(start, state));
}

constexpr int kClients = 50;
constexpr int kCallsPerClient = 2000;

struct LoadFigures {
    double calls_per_s = 0;
    double median_us = 0;
    double p99_us = 0;
};
LoadFigures g_floor_load;

// Runs `clients` threads, each `client(i, run)`: the client connects, then hands its
// call to `run`, which makes it `calls` times once every client is ready.
using Call = std::function<void()>;
using Client = std::function<void(int, const std::function<void(const Call&)>&)>;

LoadFigures Load(const Client& client, int clients = kClients, int calls = kCallsPerClient) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::barrier ready(clients + 1);
    std::barrier done(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            bool ran = false;
            client(i, [&](const Call& call) {
                ran = true;
                auto& mine = latencies[static_cast<std::size_t>(i)];
                mine.reserve(static_cast<std::size_t>(calls));
                ready.arrive_and_wait();
                for (int n = 0; n < calls; ++n) {
                    const auto t0 = std::chrono::steady_clock::now();
                    call();
                    mine.push_back(std::chrono::duration<double, std::micro>(
                                       std::chrono::steady_clock::now() - t0)
                                       .count());
                }
                done.arrive_and_wait();
            });
            if (!ran) { // no connection: never holds the others up
                ready.arrive_and_wait();
                done.arrive_and_wait();
            }
        });
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    done.arrive_and_wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    LoadFigures f;
    f.calls_per_s = static_cast<double>(all.size()) / seconds;
    f.median_us = all.empty() ? 0 : all[all.size() / 2];
    f.p99_us = all.empty() ? 0 : all[all.size() * 99 / 100];
    return f;
}

void Report(benchmark::State& state, const LoadFigures& f, const LoadFigures* floor) {
    state.counters["calls_per_s"] = f.calls_per_s;
    state.counters["p99_us"] = f.p99_us;
    if (floor && f.calls_per_s > 0 && floor->p99_us > 0) {
        state.counters["ratio_to_floor"] = floor->calls_per_s / f.calls_per_s;
        state.counters["p99_ratio"] = f.p99_us / floor->p99_us;
    }
}

void BM_CapnpEchoFloor50Clients(benchmark::State& state) {
    const std::string path = (g_dir / "echo50.sock").string();
    std::atomic<bool> listening{false};
    kj::MutexGuarded<kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>> stop;
    std::thread server([&] {
        auto io = kj::setupAsyncIo();
        capnp::TwoPartyServer rpc_server(kj::heap<EchoImpl>());
        auto addr = io.provider->getNetwork()
                        .parseAddress(kj::str("unix:", path.c_str()))
                        .wait(io.waitScope);
        auto listener = addr->listen();
        auto done = kj::newPromiseAndCrossThreadFulfiller<void>();
        *stop.lockExclusive() = kj::mv(done.fulfiller);
        listening = true;
        rpc_server.listen(*listener).exclusiveJoin(kj::mv(done.promise)).wait(io.waitScope);
    });
    while (!listening)
        std::this_thread::yield();
    for (auto _ : state) {
        // Each client thread runs its own event loop for its connection.
        g_floor_load = Load([&](int, const std::function<void(const Call&)>& run) {
            auto io = kj::setupAsyncIo();
            auto addr = io.provider->getNetwork()
                            .parseAddress(kj::str("unix:", path.c_str()))
                            .wait(io.waitScope);
            auto stream = addr->connect().wait(io.waitScope);
            capnp::TwoPartyClient client(*stream);
            auto echo = client.bootstrap().castAs<Echo>();
            std::uint64_t value = 0;
            run([&] {
                auto req = echo.echoRequest();
                req.setValue(++value);
                benchmark::DoNotOptimize(req.send().wait(io.waitScope).getValue());
            });
        });
    }
    Report(state, g_floor_load, nullptr);
    KJ_IF_MAYBE (f, *stop.lockExclusive())
        (*f)->fulfill();
    server.join();
    fs::remove(path);
}

// 50 clients of our server, each its own connection (a server name of its own).
void BM_SmallCall50Clients(benchmark::State& state) {
    auto& ours = Ours();
    for (int i = 0; i < kClients; ++i)
        ours.Name(u"bench" + text::FromUtf8(std::to_string(i)));
    LoadFigures figures;
    for (auto _ : state)
        figures = Load([](int i, const std::function<void(const Call&)>& run) {
            auto broker = BrokerOn(u"bench" + text::FromUtf8(std::to_string(i)));
            if (broker)
                run([&] { benchmark::DoNotOptimize(broker->IsConnectionOK(0)); });
        });
    Report(state, figures, &g_floor_load);
}

// The resident memory of this process, in bytes.
std::size_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// `args` as execv takes them.
std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Reads `fd` into `text` until `until` has come (or, when it is empty, to the end), for at
// most `bound`: false when the bound passed first.
bool ReadUntil(int fd, std::string_view until, std::chrono::seconds bound, std::string& text) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[256];
    while (until.empty() || text.find(until) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return until.empty();
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Runs the flood program as `nobody` when we are root (as ourselves otherwise); its last
// line of output, or "" when it did not end in time.
std::string RunFlood(const std::vector<std::string>& args, std::chrono::seconds bound) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    auto argv = Argv(args);
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    const bool switch_user = geteuid() == 0;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (switch_user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    if (!ReadUntil(out[0], {}, bound, text))
        kill(pid, SIGKILL);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

void BM_FloodAsSecondUser(benchmark::State& state) {
    constexpr DWORD kCallerBound = 64u << 20;
    rpc::ServerConfig config;
    config.socket_path = (g_dir / "flood.sock").string();
    config.caller_memory = kCallerBound;
    config.server_memory = 4 * kCallerBound;
    config.call_timeout_ms = 5000; // a flooder held back that long is dropped
    rpc::Server server(config);
    DWORD cookie = 0;
    auto factory = BenchFactory::Create();
    server.RegisterClassObject(
        kBenchClsid, ComPtr<IClassFactory>(static_cast<IClassFactory*>(factory.Get())), &cookie);
    if (FAILED(server.Start())) {
        state.SkipWithError(server.StartError().c_str());
        return;
    }
    server.Resume();
    chmod(g_dir.c_str(), 0755); // the second user reaches the socket
    SetSocket(u"flood", config.socket_path);
    auto broker = BrokerOn(u"flood");
    if (!broker) {
        state.SkipWithError("no connection to the flooded server");
        return;
    }
    const std::size_t baseline = ResidentBytes();
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> peak{baseline};
    std::thread sampler([&] {
        while (flooding) {
            peak = std::max(peak.load(), ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<double> ours_ms;
    std::thread caller([&] {
        while (flooding) {
            const auto t0 = std::chrono::steady_clock::now();
            broker->IsConnectionOK(0);
            ours_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string flood_exe =
        (fs::read_symlink("/proc/self/exe").parent_path() / "rpc_flood").string();
    std::string result;
    const auto flood_start = std::chrono::steady_clock::now();
    for (auto _ : state)
        result = RunFlood({flood_exe, config.socket_path, FormatGuid(kBenchClsid), "40", "16",
                           std::to_string(1u << 20), "5"},
                          std::chrono::seconds(60));
    const std::chrono::duration<double> flood_time = std::chrono::steady_clock::now() - flood_start;
    flooding = false;
    sampler.join();
    caller.join();
    state.counters["flood_s"] = flood_time.count();
    std::sort(ours_ms.begin(), ours_ms.end());
    state.counters["baseline_rss_mib"] = static_cast<double>(baseline) / (1 << 20);
    state.counters["peak_rss_mib"] = static_cast<double>(peak.load()) / (1 << 20);
    state.counters["bound_mib"] = kCallerBound >> 20;
    if (!ours_ms.empty()) {
        state.counters["other_p99_ms"] = ours_ms[ours_ms.size() * 99 / 100];
        state.counters["other_max_ms"] = ours_ms.back();
    }
    unsigned long answered = 0, refused = 0, failed = 0;
    if (std::sscanf(result.c_str(), "answered %lu refused %lu failed %lu", &answered, &refused,
                    &failed) == 3) {
        state.counters["flood_answered"] = static_cast<double>(answered);
        state.counters["flood_refused"] = static_cast<double>(refused);
        // Calls that got neither: their connection was dropped under them.
        state.counters["flood_failed"] = static_cast<double>(failed);
    } else {
        state.SkipWithError(("the flood did not report: " + result).c_str());
    }
    state.SetLabel(geteuid() == 0 ? "flood as nobody" : "flood as this user");
    broker.Reset();
    server.Stop();
}

// A server program of its own (rpc_answer_server), told to end by the close of its
// standard input; its memory, page faults and processor time are read from /proc.
class ServerProcess {
public:
    // Starts `args` and waits (at most `bound`) for its "ready".
    ServerProcess(const std::vector<std::string>& args, std::chrono::seconds bound) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        auto argv = Argv(args);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        std::string text;
        ready_ = ReadUntil(out[0], "ready", bound, text);
        close(out[0]);
    }
    ~ServerProcess() {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0 && !ready_)
            kill(pid_, SIGKILL);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Ready() const { return ready_; }

    struct Figures {
        double peak_mib = 0;
        double cpu_s = 0;
        double minor_faults = 0;
    };
    Figures Read() const {
        Figures f;
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmHWM:"))
                f.peak_mib = std::stod(line.substr(6)) / 1024;
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's closing parenthesis, from the state (field 3) on.
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::vector<std::string> v{std::istream_iterator<std::string>(fields), {}};
        if (v.size() > 12) {
            f.minor_faults = std::stod(v[7]);
            f.cpu_s =
                (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        return f;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool ready_ = false;
};

// Large answers: four clients at once, each on its own connection, each asking in turn
// for answers of 3,500 texts of 300 characters (about 2 MiB on the wire), as
// administrators and traders catching up fetch the message log, or of 28,000 (about 17 MiB,
// whose memory goes back once each has gone), as many calls of them as make the same bytes;
// from a server in a process of its own. The server program is rpc_answer_server beside this one,
// or the one MVR_BENCH_ANSWER_SERVER names (another build's, for a comparison with the same
// clients). Each reports calls_per_s, median_ms and the server's peak resident memory, processor
// time and minor page faults; ours also "ratio_to_floor" (the floor's throughput over
// ours) and "median_ratio" (our median latency over the floor's).
constexpr int kAnswerClients = 4;
constexpr int kAnswerCalls = 50; // each client's, of the smaller answers
constexpr std::uint32_t kAnswerTexts = 3500;
constexpr std::uint32_t kLargerAnswerTexts = 28000;
constexpr std::uint32_t kAnswerUnits = 300;
constexpr CLSID kAnswerClsid = Guid("{3C1D7A52-9E4B-4F60-8A71-2B5C6D7E8F91}");

std::map<std::uint32_t, LoadFigures> g_answer_floor; // by the texts of an answer

// The texts of the benchmark's answers, and each client's calls.
std::uint32_t AnswerTexts(const benchmark::State& state) {
    return static_cast<std::uint32_t>(state.range(0));
}
int AnswerCalls(const benchmark::State& state) {
    return static_cast<int>(kAnswerCalls * kAnswerTexts / AnswerTexts(state));
}

std::string AnswerServerProgram() {
    if (const char* chosen = std::getenv("MVR_BENCH_ANSWER_SERVER"))
        return chosen;
    return (fs::read_symlink("/proc/self/exe").parent_path() / "rpc_answer_server").string();
}

void ReportAnswers(benchmark::State& state, const LoadFigures& load,
                   const ServerProcess::Figures& server, const LoadFigures* floor) {
    state.counters["calls_per_s"] = load.calls_per_s;
    state.counters["median_ms"] = load.median_us / 1000;
    state.counters["server_peak_mib"] = server.peak_mib;
    state.counters["server_cpu_s"] = server.cpu_s;
    state.counters["server_minor_faults"] = server.minor_faults;
    if (floor && load.calls_per_s > 0 && floor->median_us > 0) {
        state.counters["ratio_to_floor"] = floor->calls_per_s / load.calls_per_s;
        state.counters["median_ratio"] = load.median_us / floor->median_us;
    }
}

void BM_CapnpLargeAnswersFloor(benchmark::State& state) {
    const std::string path =
        (g_dir / ("answers-floor-" + std::to_string(state.range(0)) + ".sock")).string();
    ServerProcess server({AnswerServerProgram(), "floor", path}, std::chrono::seconds(30));
    if (!server.Ready()) {
        state.SkipWithError("the floor's server did not start");
        return;
    }
    const std::uint32_t count = AnswerTexts(state);
    auto& floor = g_answer_floor[count];
    std::atomic<int> wrong{0};
    for (auto _ : state)
        floor = Load(
            [&](int, const std::function<void(const Call&)>& run) {
                auto io = kj::setupAsyncIo();
                auto addr = io.provider->getNetwork()
                                .parseAddress(kj::str("unix:", path.c_str()))
                                .wait(io.waitScope);
                auto stream = addr->connect().wait(io.waitScope);
                capnp::TwoPartyClient client(*stream);
                auto texts = client.bootstrap().castAs<Texts>();
                run([&] {
                    auto req = texts.textsRequest();
                    req.setCount(count);
                    req.setUnits(kAnswerUnits);
                    if (req.send().wait(io.waitScope).getTexts().size() != count)
                        ++wrong;
                });
            },
            kAnswerClients, AnswerCalls(state));
    if (wrong > 0)
        state.SkipWithError("an answer was not whole");
    ReportAnswers(state, floor, server.Read(), nullptr);
}

void BM_LargeAnswers(benchmark::State& state) {
    const std::string path = (g_dir / "answers.sock").string();
    ServerProcess server({AnswerServerProgram(), "layer", path, FormatGuid(kAnswerClsid)},
                         std::chrono::seconds(30));
    if (!server.Ready()) {
        state.SkipWithError("the answers' server did not start");
        return;
    }
    for (int i = 0; i < kAnswerClients; ++i)
        SetSocket(u"answers" + text::FromUtf8(std::to_string(i)), path);
    const std::uint32_t count = AnswerTexts(state);
    std::atomic<int> wrong{0};
    LoadFigures figures;
    for (auto _ : state)
        figures = Load(
            [&](int i, const std::function<void(const Call&)>& run) {
                COSERVERINFO info;
                std::u16string name = u"answers" + text::FromUtf8(std::to_string(i));
                info.pwszName = name.data();
                MULTI_QI qi;
                qi.pIID = &IBrokerKOV::iid;
                CoCreateInstanceEx(kAnswerClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
                auto broker = ComPtr<IBrokerKOV>::Adopt(static_cast<IBrokerKOV*>(qi.pItf));
                if (!broker)
                    return;
                run([&] {
                    SAFEARRAY* msgs = nullptr;
                    SAFEARRAY* ids = nullptr;
                    SAFEARRAY* created = nullptr;
                    SAFEARRAY* sent = nullptr;
                    LONG upper = -1;
                    if (FAILED(broker->GetLostMessages(0, kAnswerUnits, static_cast<LONG>(count),
                                                       &msgs, &ids, &created, &sent)) ||
                        FAILED(SafeArrayGetUBound(msgs, 1, &upper)) ||
                        upper + 1 != static_cast<LONG>(count))
                        ++wrong;
                    for (auto* array : {msgs, ids, created, sent})
                        SafeArrayDestroy(array);
                });
            },
            kAnswerClients, AnswerCalls(state));
    if (wrong > 0)
        state.SkipWithError("an answer was refused or not whole");
    const auto floor = g_answer_floor.find(count);
    ReportAnswers(state, figures, server.Read(),
                  floor == g_answer_floor.end() ? nullptr : &floor->second);
}

BENCHMARK(BM_FloodAsSecondUser)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CapnpEchoFloor)->UseRealTime();
BENCHMARK(BM_SmallCall)->UseRealTime();
BENCHMARK(BM_Callback)->UseRealTime();
BENCHMARK(BM_CapnpEchoFloor50Clients)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SmallCall50Clients)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CapnpLargeAnswersFloor)
    ->UseRealTime()
    ->Iterations(1)
    ->Arg(kAnswerTexts)
    ->Arg(kLargerAnswerTexts);
BENCHMARK(BM_LargeAnswers)
    ->UseRealTime()
    ->Iterations(1)
    ->Arg(kAnswerTexts)
    ->Arg(kLargerAnswerTexts);

} // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/rpc-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    g_dir = pattern;
    setenv("MVR_REGISTRY", (g_dir / "registry.reg").c_str(), 1);
    mvr4::server::remote::RegisterRemoteInterfaces();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        std::lock_guard lock(g_sink_mutex);
        g_sink.Reset();
    }
    Ours().broker.Reset();
    Ours().server->Stop();
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
    return 0;
}
