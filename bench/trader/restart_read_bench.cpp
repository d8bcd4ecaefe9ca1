// A restart on a busy day, through the real host: QSV_Service started on gateway traders' logs
// that each hold a day of 1.24 million gateway messages (about 440 MB), timed until it is
// ready: with one trader (a restart's read of a day's log) and with three; and a SIGTERM sent
// once the first trader has begun its read, timed until the host has exited. Ours against the
// build whose bin/ folder MVR_REFERENCE_BIN names (the commit compared against, built with the
// same preset), in the same run; without it only ours runs.
#include "bench/common/ratio_report.h"
#include "platform/process/process.h"
#include "platform/process/running.h"
#include "platform/text/convert.h"
#include "platform/time/date_format.h"
#include "tests/components/trader-gateway/day_log.h"
#include "tests/support/binaries.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDayMessages = 1'240'000;
constexpr std::uint32_t kLogSize = 100u << 20;
constexpr int kTraders = 3;
// Bounds of the waits: the reference reads a day in about a minute a trader, one after the
// other.
constexpr auto kReadyBound = std::chrono::minutes(30);
constexpr auto kPoll = std::chrono::milliseconds(5);

const char* const kLibraries[] = {"libSpoolJournal.so", "libParcel.so", "libTagWire.so",
                                  "libMVR5_Trader.so"};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The day's logs of the traders S1, S2, S3, written once for every run.
class Day {
public:
    Day() : dir_("mvr-restart-bench") {
        fs::create_directories(Logs());
        const std::string date = mvr::text::ToUtf8(mvr::time::TodayYyyyMmDd());
        for (int i = 1; i <= kTraders; ++i)
            mvr::trader::test::WriteDayLog(
                (Logs() / ("S" + std::to_string(i) + "_" + date + ".log")).string(), kDayMessages,
                kLogSize);
    }
    fs::path Logs() const { return dir_.Path() / "traderlog"; }
    fs::path Dir() const { return dir_.Path(); }

private:
    mvr::test::TempDir dir_;
};

Day& TheDay() {
    static Day day;
    return day;
}

// The registry of a host of `traders` gateway traders from the build in `bin`.
fs::path Registry(const fs::path& bin, const fs::path& dir, int traders) {
    const fs::path registry = dir / "registry.reg";
    fs::remove(registry);
    mvr::process::Options regsvr;
    regsvr.argv = {(bin / "mvr-regsvr").string()};
    for (const char* library : kLibraries)
        regsvr.argv.push_back((bin / library).string());
    regsvr.environment = {{"MVR_REGISTRY", registry.string()}};
    regsvr.capture_output = regsvr.capture_error = true;
    if (!mvr::process::Run(regsvr).ok())
        throw std::runtime_error("mvr-regsvr failed for " + bin.string());
    const std::string host = R"(HKEY_LOCAL_MACHINE\Software\Zarix\QSV_Service)";
    std::ofstream reg(registry, std::ios::app);
    reg << "\n[" << host << "]\n"
        << "\"Logger\"=\"{72ED479C-81D2-4E6E-A589-369D713DA0F8}\"\n"
        << "\"Parcel\"=\"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}\"\n\n"
        << "[" << host << R"(\Loggers\{72ED479C-81D2-4E6E-A589-369D713DA0F8}])"
        << "\n"
        << "\"LoggerName\"=\"bench\"\n\"LogDirectory\"=\"" << (dir / "host").string() << "\"\n\n";
    for (int i = 1; i <= traders; ++i) {
        const std::string s = host + "\\Schedulers\\S" + std::to_string(i);
        reg << "[" << s << "]\n\"Active\"=dword:00000001\n\"Timeout\"=dword:00000064\n"
            << "\"MaxNumOfFailures\"=dword:00000003\n\n"
            << "[" << s << "\\Listeners]\n\n"
            << "[" << s << "\\Protocols\\FIX Protocol]\n"
            << "\"CLSID\"=\"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}\"\n\"Version\"=\"FIX.4.4\"\n\n"
            << "[" << s << "\\Trader]\n"
            << "\"CLSID\"=\"{B6E65F39-4477-479D-B33E-E8F7ADF22F84}\"\n\"Timeout\"=dword:00000064\n"
            << "\"KOV_Server\"=\"gateway\"\n\"DefaultMVR5ConnectionID\"=dword:00000000\n"
            << "\"CompID\"=\"GATEWAY\"\n\"SubID\"=\"GW\"\n\"RemoteCompID\"=\"CLIENT1\"\n"
            << "\"RemoteSubID\"=\"DESK\"\n\"LogDirectory\"=\"" << TheDay().Logs().string()
            << "\"\n\"Protocol\"=\"FIX Protocol\"\n\"TraderName\"=\"trader\"\n\n";
    }
    reg.close();
    mvr::process::Options register_host;
    register_host.argv = {(bin / "QSV_Service").string(), "-RegServer"};
    register_host.environment = regsvr.environment;
    if (!mvr::process::Run(register_host).ok())
        throw std::runtime_error("QSV_Service -RegServer failed for " + bin.string());
    return registry;
}

// A host of the build in `bin` on the day's logs, started when made.
class Host {
public:
    Host(const fs::path& bin, int traders)
        : dir_(NewDir()), process_(Options(bin, Registry(bin, dir_, traders))) {
        if (!process_.Started())
            throw std::runtime_error("QSV_Service did not start");
    }
    ~Host() { process_.Stop(); }

    bool Says(std::string_view text) const {
        return ReadAll(dir_ / "out.txt").find(text) != std::string::npos;
    }
    // Whether a trader has mapped its log: its read has begun.
    bool Reading() const {
        const std::string maps = ReadAll("/proc/" + std::to_string(process_.Pid()) + "/maps");
        return maps.find(TheDay().Logs().string()) != std::string::npos;
    }
    template <class Done> void Await(Done done, const char* what) const {
        const auto until = Clock::now() + kReadyBound;
        while (!done()) {
            if (Clock::now() > until || Says("QSV_Service:"))
                throw std::runtime_error(std::string("the host is not ") + what + ":\n" +
                                         ReadAll(dir_ / "out.txt"));
            std::this_thread::sleep_for(kPoll);
        }
    }
    void Signal(int signal) { process_.Signal(signal); }
    bool Ended() { return process_.Wait(std::chrono::milliseconds(0)).has_value(); }

private:
    static fs::path NewDir() {
        fs::path dir = TheDay().Dir() / ("host-" + std::to_string(++runs_));
        fs::create_directories(dir);
        return dir;
    }
    static mvr::process::StartOptions Options(const fs::path& bin, const fs::path& registry) {
        mvr::process::StartOptions options;
        options.argv = {(bin / "QSV_Service").string()};
        options.environment = {{"MVR_REGISTRY", registry.string()},
                               {"MVR_EVENT_LOG", (registry.parent_path() / "events.txt").string()}};
        options.output_file = registry.parent_path() / "out.txt";
        options.error_to_output_file = true;
        options.kill_grace = std::chrono::minutes(10);
        return options;
    }

    static inline int runs_ = 0;
    fs::path dir_;
    mvr::process::Running process_;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// From the start until the host is ready.
void Ready(benchmark::State& state, const fs::path& bin, int traders) {
    TheDay();
    for (auto _ : state) {
        const auto start = Clock::now();
        Host host(bin, traders);
        host.Await([&] { return host.Says("Service started"); }, "ready");
        state.SetIterationTime(Seconds(Clock::now() - start));
        host.Signal(SIGTERM);
        host.Await([&] { return host.Ended(); }, "stopped");
    }
}

// From a SIGTERM sent once the first trader has begun its read until the host has exited.
void StopDuringReads(benchmark::State& state, const fs::path& bin) {
    TheDay();
    for (auto _ : state) {
        Host host(bin, kTraders);
        host.Await([&] { return host.Reading(); }, "reading");
        const auto stop = Clock::now();
        host.Signal(SIGTERM);
        host.Await([&] { return host.Ended(); }, "stopped");
        state.SetIterationTime(Seconds(Clock::now() - stop));
        if (host.Says("Service started"))
            state.counters["started_first"] = 1;
    }
}

void Register(const char* label, const fs::path& bin) {
    const std::string suffix = std::string("/") + label;
    const auto configure = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
    };
    configure(benchmark::RegisterBenchmark(("ReadDay" + suffix).c_str(), Ready, bin, 1));
    configure(
        benchmark::RegisterBenchmark(("ThreeTraders" + suffix).c_str(), Ready, bin, kTraders));
    configure(
        benchmark::RegisterBenchmark(("StopDuringReads" + suffix).c_str(), StopDuringReads, bin));
}

constexpr mvr::bench::RatioPair kPairs[] = {
    {"ReadDay/ours/iterations:1/manual_time", "ReadDay/reference/iterations:1/manual_time"},
    {"ThreeTraders/ours/iterations:1/manual_time",
     "ThreeTraders/reference/iterations:1/manual_time"},
    {"StopDuringReads/ours/iterations:1/manual_time",
     "StopDuringReads/reference/iterations:1/manual_time"},
};

} // namespace

int main(int argc, char** argv) {
    Register("ours", mvr::test::BinaryDir());
    if (const char* reference = std::getenv("MVR_REFERENCE_BIN"))
        Register("reference", reference);
    return mvr::bench::RunWithRatios(argc, argv, kPairs);
}
