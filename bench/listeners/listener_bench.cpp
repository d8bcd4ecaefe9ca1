// A FIX order's round trip through InboundLink, the scheduler (ZeroLatency) and the session
// trader, which answers with an execution report, all over loopback; against the floor of
// a plain TCP echo of the same bytes in the same run. Latency is one order and its answer;
// throughput is a burst of orders and their answers. The p99 of each latency run is
// printed beside the usual ratio of means.
#include "../common/ratio_report.h"
#include "../common/round_trips.h"
#include "host/scheduler.h"
#include "interfaces/classes.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/support/fix_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace mvr;
using Clock = std::chrono::steady_clock;

// Every setting below is written under this root, and the same root is handed to the config
// component and the scheduler, so the three must agree.
constexpr const char16_t* kRoot = u"Software\\Zarix\\QSV_Service";
// Orders sent in one write per throughput iteration; items processed is iterations times this, so
// 100 iterations count as 6400 orders.
constexpr int kBurst = 64;

// Read through /proc/self/exe, so the libraries are looked up beside the benchmark binary wherever
// it is run from.
std::filesystem::path BinaryDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// RTLD_NOW makes a library with unresolved symbols fail here rather than at first call; there is
// no dlclose, so each library stays loaded for the process's life.
void Register(const char* library) {
    void* handle = ::dlopen((BinaryDir() / library).c_str(), RTLD_NOW);
    auto* entry = handle
                      ? reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"))
                      : nullptr;
    if (!entry || FAILED(entry()))
        throw std::runtime_error(std::string("cannot register ") + library);
}

void SetValue(std::u16string_view section, const char16_t* name, DWORD type, const void* data,
              DWORD size) {
    // An empty section writes the value straight under kRoot, with no trailing backslash.
    const std::u16string path =
        std::u16string(kRoot) + (section.empty() ? u"" : u"\\") + std::u16string(section);
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}
// The size counts the terminating NUL, in bytes: u"bench" gives (5 + 1) * 2 = 12.
void SetString(std::u16string_view section, const char16_t* name, std::u16string value) {
    SetValue(section, name, REG_SZ, value.c_str(),
             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}
void SetNumber(std::u16string_view section, const char16_t* name, DWORD value) {
    SetValue(section, name, REG_DWORD, &value, sizeof value);
}

using mvr::test::Fix;

// Returns -1 instead of throwing when the connect is refused, so the host road can retry until its
// listener is up.
int ConnectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Nagle is switched off so that a single small order goes out at once instead of waiting on
    // the previous answer's acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error and the throw below, instead
        // of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until `count` complete FIX messages (ending "10=nnn<SOH>") have come; bounded.
class FixReader {
public:
    explicit FixReader(int fd) : fd_(fd) {}
    // The search string is split into two literals because "\x0110=" would be read as one hex
    // escape; the split keeps SOH and "10=" apart.
    void ReadMessages(int count) {
        while (count > 0) {
            const std::size_t end = buffer_.find("\x01"
                                                 "10=");
            // A trailer is 8 bytes, SOH plus "10=" plus three digits plus SOH, so a message counts
            // only once all 8 are buffered; bytes after it stay buffered for the next call.
            if (end != std::string::npos && buffer_.size() >= end + 8) {
                buffer_.erase(0, end + 8);
                --count;
                continue;
            }
            Fill();
        }
    }
    // The echo answers with exactly the bytes sent, so it is counted in bytes rather than by
    // parsing FIX trailers.
    void ReadBytes(std::size_t count) {
        while (buffer_.size() < count)
            Fill();
        buffer_.erase(0, count);
    }

private:
    void Fill() {
        pollfd p{fd_, POLLIN, 0};
        // A missing answer ends the run with an error after 10 s instead of hanging the benchmark.
        if (::poll(&p, 1, 10000) <= 0)
            throw std::runtime_error("no answer within 10 s");
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // recv returning 0 means the peer closed the connection.
        if (n <= 0)
            throw std::runtime_error("connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    int fd_;
    std::string buffer_;
};

// The same bytes go to both roads, so the echo floor carries exactly what the host must parse; its
// sender and target ids match the CompIDs configured for the listener and trader.
const std::string kOrder = Fix("35=D|49=CLIENT1|56=GATEWAY|34=2|52=20260101-10:00:00.000|11=ORD-1|"
                               "21=1|55=ALPHA|54=1|60=20260101-10:00:00.000|38=100|40=2|44=12.5|");

// The host side: registry, scheduler, listener and trader, and a logged-on client socket.
class HostRoad {
public:
    static constexpr const char* kName = "InboundLink";
    HostRoad() {
        // mkdtemp replaces the XXXXXX in place, so the pattern string becomes the directory's
        // path.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "listener-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        ::setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("MVR_EVENT_LOG", (dir_ / "events.log").c_str(), 1);
        // The libraries register into the temporary registry named by MVR_REGISTRY just above,
        // before any of the settings that name their class ids are written.
        for (const char* lib : {"libSpoolJournal.so", "libParcel.so", "libTagWire.so",
                                "libInboundLink.so", "libListenerTestTrader.so"})
            Register(lib);
        const std::u16string journal = u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}";
        SetString(journal, u"LoggerName", u"bench");
        SetString(journal, u"LogDirectory", text::FromUtf8((dir_ / "logs").string()));
        SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        const std::u16string s = u"Schedulers\\S1";
        SetNumber(s, u"Timeout", 50);
        SetNumber(s, u"MaxNumOfFailures", 3);
        SetNumber(s, u"ZeroLatency", 1);
        SetString(s + u"\\Protocols\\FIX Protocol", u"CLSID",
                  u"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}");
        SetString(s + u"\\Protocols\\FIX Protocol", u"Version", u"FIX.4.4");
        const std::u16string l = s + u"\\Listeners\\L1";
        // The port is picked now because it must be written into the listener's settings before
        // the scheduler reads them.
        port_ = FreePort();
        SetString(l, u"CLSID", u"{BD7FCFB0-7668-4A71-B1EA-F31D1BC9A250}");
        SetNumber(l, u"Timeout", 1000);
        SetNumber(l, u"ClientPort", 0);
        SetString(l, u"ClientAddress", u"127.0.0.1");
        SetNumber(l, u"ThisPort", port_);
        SetString(l, u"ThisAddress", u"127.0.0.1");
        SetString(l, u"CompID", u"CLIENT1");
        SetString(l, u"SubID", u"DESK");
        SetString(l, u"Protocol", u"FIX Protocol");
        SetString(l, u"ListenerName", u"bench");
        const std::u16string t = s + u"\\Trader";
        SetString(t, u"CLSID", u"{A7E1D3C2-5B4F-4E2A-9C1D-7F3B2A6E8D01}");
        SetString(t, u"CompID", u"GATEWAY");
        SetString(t, u"SubID", u"GW");
        SetString(t, u"Protocol", u"FIX Protocol");
        // Must match the listener's CompID above for the trader to be tied to that listener.
        SetString(t, u"Listeners", u"CLIENT1");

        // The config component is set up first because the scheduler is given it in Initialize.
        if (FAILED(CoCreateInstance(classes::kSpoolJournal.clsid, nullptr, CLSCTX_ALL,
                                    IConfigAndReport::iid, config_.PutVoid())) ||
            FAILED(config_->Initialize(Bstr(kRoot).Get(), Bstr(u"QSV_Service").Get())))
            throw std::runtime_error("no config-and-log component");
        scheduler_ = host::CScheduler::Create();
        if (FAILED(scheduler_->Initialize(u"QSV_Service", kRoot, u"S1", config_)))
            throw std::runtime_error("scheduler did not start");
        // Connecting is retried every 10 ms for up to 20 s, until the listener accepts.
        const auto until = Clock::now() + std::chrono::seconds(20);
        while ((fd_ = ConnectTo(port_)) < 0) {
            if (Clock::now() > until)
                throw std::runtime_error("the listener never listened");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reader_ = std::make_unique<FixReader>(fd_);
        // A logon is sent and its one answering message consumed, so the measured round trips see
        // only order answers.
        SendAll(fd_,
                Fix("35=A|49=CLIENT1|56=GATEWAY|34=1|52=20260101-10:00:00.000|98=0|108=30|141=Y|"));
        reader_->ReadMessages(1);
    }
    // The socket is closed before the scheduler stops, and the scheduler ends before the config
    // component it was given.
    ~HostRoad() {
        ::close(fd_);
        scheduler_->Terminate();
        scheduler_.Reset();
        config_->Terminate();
        config_.Reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // All n orders go out in one send, and the call returns only after n complete FIX messages
    // have come back, one answer per order.
    void RoundTrips(int n) {
        std::string burst;
        for (int i = 0; i < n; ++i)
            burst += kOrder;
        SendAll(fd_, burst);
        reader_->ReadMessages(n);
    }

private:
    // Binding to port 0 lets the kernel choose a free loopback port; it is read back with
    // getsockname and the socket closed so the listener can bind it.
    static std::uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    ComPtr<IConfigAndReport> config_;
    ComPtr<host::CScheduler> scheduler_;
    int fd_ = -1;
    std::unique_ptr<FixReader> reader_;
};

// The floor: a thread that echoes every byte back, on a loopback connection.
class EchoRoad {
public:
    static constexpr const char* kName = "TcpEcho";
    // The listening socket binds port 0 on loopback, and getsockname then gives the port the
    // kernel chose.
    EchoRoad() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t size = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size);
        // The thread accepts the one connection and echoes each chunk until recv returns 0 or an
        // error.
        echo_ = std::thread([this] {
            const int fd = ::accept(listen_, nullptr, nullptr);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char chunk[16384];
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                SendAll(fd, std::string(chunk, static_cast<std::size_t>(n)));
            ::close(fd);
        });
        // The connect completes through the listen backlog even if the thread has not yet reached
        // accept.
        fd_ = ConnectTo(ntohs(a.sin_port));
        reader_ = std::make_unique<FixReader>(fd_);
    }
    // shutdown makes the echo thread's recv return 0, so its loop ends and the join below can
    // return.
    ~EchoRoad() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        echo_.join();
        ::close(listen_);
    }
    // Reads back exactly the byte count sent, since the echo returns the burst unchanged.
    void RoundTrips(int n) {
        std::string burst;
        for (int i = 0; i < n; ++i)
            burst += kOrder;
        SendAll(fd_, burst);
        reader_->ReadBytes(burst.size());
    }

private:
    int listen_ = -1;
    int fd_ = -1;
    std::thread echo_;
    std::unique_ptr<FixReader> reader_;
};

// p99 latency in microseconds by road name, filled by the latency runs and read by main once every
// benchmark has run.
std::map<std::string, double> p99_us;

// Each call builds its own road, so registry setup, scheduler start and logon are done before the
// round-trip measurement begins.
template <class Road> void Latency(benchmark::State& state) {
    Road road;
    p99_us[Road::kName] = mvr::bench::MeasureRoundTrips(state, [&] { road.RoundTrips(1); }).p99_us;
}

template <class Road> void Throughput(benchmark::State& state) {
    Road road;
    for (auto _ : state)
        road.RoundTrips(kBurst);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// Real time is measured because the work runs on other threads; the main thread's CPU time would
// leave most of it out.
BENCHMARK(Latency<HostRoad>)->Name("Latency/InboundLink")->UseRealTime()->MinTime(2.0);
BENCHMARK(Latency<EchoRoad>)->Name("Latency/TcpEcho")->UseRealTime()->MinTime(2.0);
BENCHMARK(Throughput<HostRoad>)->Name("Throughput/InboundLink")->UseRealTime()->MinTime(2.0);
BENCHMARK(Throughput<EchoRoad>)->Name("Throughput/TcpEcho")->UseRealTime()->MinTime(2.0);

// Names are written as the library builds them from Name, MinTime and UseRealTime, the host road
// first and the echo floor second.
constexpr mvr::bench::RatioPair kPairs[] = {
    {"Latency/InboundLink/min_time:2.000/real_time", "Latency/TcpEcho/min_time:2.000/real_time"},
    {"Throughput/InboundLink/min_time:2.000/real_time",
     "Throughput/TcpEcho/min_time:2.000/real_time"},
};

} // namespace

// The p99 ratio is printed only when both latency runs left a value and the floor is positive: 84
// µs over 21 µs prints 4.00.
int main(int argc, char** argv) {
    const int status = mvr::bench::RunWithRatios(argc, argv, kPairs);
    const auto ours = p99_us.find(HostRoad::kName);
    const auto floor = p99_us.find(EchoRoad::kName);
    if (ours != p99_us.end() && floor != p99_us.end() && floor->second > 0)
        std::printf("ratio p99 latency %s / %s = %.2f\n", ours->first.c_str(), floor->first.c_str(),
                    ours->second / floor->second);
    return status;
}
