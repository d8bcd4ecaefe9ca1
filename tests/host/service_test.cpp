// The QSV_Service program as a process: registration words, the systemd unit, a
// foreground run from a test registry stopped by SIGTERM, and failed starts.
#include "components/trader-gateway/trader_log.h"
#include "host/service_names.h"
#include "platform/process/process.h"
#include "platform/text/format.h"
#include "platform/time/date_format.h"
#include "scheduler_fixture.h"
#include "tests/components/trader-gateway/day_log.h"
#include "tests/support/background_process.h"

#include <array>
#include <csignal>

namespace mvr::host::test {
namespace {

// The service's AppID key: its default value and its named values show what each registration word
// wrote.
const std::u16string kAppIdKey = u"AppID\\{DF043918-B9C1-4CFE-8D2F-5B4720E2898E}";

// Reads a string value under HKEY_CLASSES_ROOT, giving nullopt when either the key or the value is
// missing; a null name reads the key's default value.
std::optional<std::u16string> ClassString(const std::u16string& key, const char16_t* name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return std::nullopt;
    // Closes the opened key on every return path that follows.
    const registry::UniqueKey closer(opened);
    std::vector<char16_t> buffer(300);
    // The size is given in characters and passed in and out; the result is built from the buffer
    // up to its first null.
    ULONG chars = static_cast<ULONG>(buffer.size());
    if (registry::QueryStringValue(opened, name, buffer.data(), &chars) != ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(buffer.data());
}

// A QSV_Service started in the background with its output in a file.
class Child : public mvr::test::BackgroundProcess {
public:
    // The program path is placed before the given arguments, so an empty list starts a plain
    // foreground run.
    Child(const std::vector<std::string>& args, const std::filesystem::path& output)
        : BackgroundProcess(Argv(args), output) {}

private:
    static std::vector<std::string> Argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv{(BinaryDir() / "QSV_Service").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

class HostProcess : public HostEnvironment {
protected:
    void SetUp() override {
        HostEnvironment::SetUp();
        if (HasFatalFailure())
            return;
        // The unit directory is exported so that registration writes the unit file inside this
        // test's folder.
        unitDir_ = dir_ / "units";
        std::filesystem::create_directories(unitDir_);
        ::setenv("MVR_UNIT_DIR", unitDir_.c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        ConfigureScheduler(u"S1", 1);
    }
    void TearDown() override {
        ::unsetenv("MVR_UNIT_DIR");
        HostEnvironment::TearDown();
    }

    // Passing nullopt for active writes no Active value at all. The listener's key and CompID both
    // end in "_L", so records such as "S1_L Initialize" show which scheduler they came from.
    static void ConfigureScheduler(const std::u16string& name, std::optional<DWORD> active) {
        const std::u16string s = u"Schedulers\\" + name;
        if (active)
            SetNumber(s, u"Active", *active);
        SetNumber(s, u"Timeout", 50);
        SetNumber(s, u"MaxNumOfFailures", 3);
        SetString(s + u"\\Listeners\\" + name + u"_L", u"CLSID",
                  u"{3F0C6E2A-7B1D-4C55-9A61-2E8D4B7C1A01}");
        SetString(s + u"\\Listeners\\" + name + u"_L", u"CompID", name + u"_L");
        SetString(s + u"\\Trader", u"CLSID", u"{3F0C6E2A-7B1D-4C55-9A61-2E8D4B7C1A02}");
        SetString(s + u"\\Trader", u"CompID", u"T");
    }

    // Runs the program to its end with stdout and stderr captured, for at most 60 seconds.
    process::Result Run(std::vector<std::string> args) {
        process::Options options;
        options.argv = {(BinaryDir() / "QSV_Service").string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.capture_output = true;
        options.capture_error = true;
        options.timeout = std::chrono::seconds(60);
        return process::Run(options);
    }

    // A missing file reads as an empty string, which lets WaitFor poll a file the child has not
    // yet written.
    std::string ReadFile(const std::filesystem::path& path) const {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::filesystem::path unitDir_;
};

// The lowercase slash form registers only the server: there is no LocalService value and no unit.
// -Service adds the service values and a unit naming the binary and its user, -RegServer takes the
// service away again, and -UnregServer removes everything.
TEST_F(HostProcess, RegistrationWordsWriteAndRemoveTheKeysAndTheUnit) {
    const auto unit = unitDir_ / "QSV_Service.service";
    ASSERT_TRUE(Run({"/regserver"}).ok());
    EXPECT_EQ(ClassString(kAppIdKey, nullptr), u"QSV_Service");
    EXPECT_EQ(ClassString(u"AppID\\QSV_SERVICE.EXE", u"AppID"),
              u"{DF043918-B9C1-4CFE-8D2F-5B4720E2898E}");
    EXPECT_EQ(ClassString(kAppIdKey, u"LocalService"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(unit));

    ASSERT_TRUE(Run({"-Service"}).ok());
    EXPECT_EQ(ClassString(kAppIdKey, u"LocalService"), u"QSV_Service");
    EXPECT_EQ(ClassString(kAppIdKey, u"ServiceParameters"), u"-Service");
    const std::string text = ReadFile(unit);
    EXPECT_NE(text.find((BinaryDir() / "QSV_Service").string()), std::string::npos) << text;
    EXPECT_NE(text.find("User=mvr"), std::string::npos) << text;

    // Registering again as a plain server removes the service.
    ASSERT_TRUE(Run({"-RegServer"}).ok());
    EXPECT_EQ(ClassString(kAppIdKey, u"LocalService"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(unit));

    ASSERT_TRUE(Run({"-Service"}).ok());
    ASSERT_TRUE(Run({"-UnregServer"}).ok());
    EXPECT_EQ(ClassString(kAppIdKey, nullptr), std::nullopt);
    EXPECT_EQ(ClassString(u"AppID\\QSV_SERVICE.EXE", u"AppID"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(unit));
}

// A run with no arguments starts in the foreground and logs to its output file. Only S1 starts.
// After SIGTERM it exits with 0, and its last two records show the listener terminated before the
// trader.
TEST_F(HostProcess, AForegroundRunStartsEveryActiveSchedulerAndStopsOnSigterm) {
    ConfigureScheduler(u"S2", 0);            // inactive: skipped
    ConfigureScheduler(u"S3", std::nullopt); // no Active value: reported, not started
    ASSERT_TRUE(Run({"-RegServer"}).ok());
    const auto output = dir_ / "out.txt";
    Child child({}, output);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(output).find("Service started. Version: 3.0.2") != std::string::npos;
    })) << ReadFile(output);
    EXPECT_EQ(CountRecords("S1_L Initialize"), 1u);
    EXPECT_EQ(CountRecords("S2_L Initialize"), 0u);
    EXPECT_EQ(CountRecords("S3_L Initialize"), 0u);
    EXPECT_NE(ReadFile(output).find("Scheduler S3 has no Active value"), std::string::npos);
    EXPECT_EQ(CountRecords("Trader Initialize"), 1u);

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(ReadFile(output).find("Service stopped"), std::string::npos);
    const auto records = Records();
    const std::vector<std::string> stops(records.end() - 2, records.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"S1_L Terminate", "Trader Terminate"}));
}

// INVOCATION_ID is set only around starting the child, which inherits it at start, and is cleared
// afterwards so later processes do not see it. In this mode the start and stop messages go to the
// event log and nothing goes to the output file.
TEST_F(HostProcess, AsAServiceItLogsToTheEventLogAndABreakNeedsADebugger) {
    ASSERT_TRUE(Run({"-Service"}).ok());
    // What systemd sets for the processes it starts.
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    Child child({"-Debug"}, dir_ / "out.txt");
    ::unsetenv("INVOCATION_ID");
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitForEvent("Service started. Version: 3.0.2"));
    EXPECT_EQ(CountEvents("no debugger is attached"), 1u);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    ASSERT_TRUE(WaitForEvent("Service stopped"));
    // Only the entries starting with "Service st" are checked, which covers both the start message
    // and the stop message.
    for (const auto& entry : eventlog::ReadEntries(eventLog_)) {
        if (entry.text.starts_with("Service st")) {
            EXPECT_EQ(entry.source, "QSV_Service");
            EXPECT_EQ(entry.type, "INFORMATION");
            EXPECT_EQ(entry.event_id, 0xE0000000u);
        }
    }
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), "");
}

// CrashOnInit makes the S1 trader crash during start, so the process ends by a signal. The report
// beside the binary must be readable and writable by its owner alone, must name SIGSEGV and must
// be under 64 KiB.
TEST_F(HostProcess, ACrashWritesAShortPrivateReportBesideTheProgram) {
    const auto report = BinaryDir() / "QSV_Service.dmp";
    // Any report left by an earlier run is removed first, so the existence check sees only this
    // run's report.
    std::filesystem::remove(report);
    SetNumber(u"Schedulers\\S1\\Trader", u"CrashOnInit", 1);
    ASSERT_TRUE(Run({"-RegServer"}).ok());
    const auto result = Run({});
    EXPECT_EQ(result.outcome, process::Result::Outcome::Signalled);
    ASSERT_TRUE(std::filesystem::exists(report));
    const auto perms = std::filesystem::status(report).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string text = ReadFile(report);
    // The report is removed once it has been read, before the checks on its text, so it does not
    // outlive the test.
    std::filesystem::remove(report);
    EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text;
    // A text report, not a memory image.
    EXPECT_LT(text.size(), 64u * 1024u);
}

// One way to make a start fail: configure runs after SetUp, and registered says whether -RegServer
// runs before the start.
struct FailedStart {
    const char* name;
    void (*configure)();
    bool registered;
};

void PrintTo(const FailedStart& c, std::ostream* out) {
    *out << c.name;
}

// NotRegistered skips registration. NoLogger deletes the Logger value that HostEnvironment wrote,
// and LoggerNotAClass replaces it with a string that is not a class id. SchedulerFails makes S1's
// trader fail its Initialize with E_ACCESSDENIED. The lambdas capture nothing, so each converts to
// the function pointer.
const FailedStart kFailedStarts[] = {
    {"NotRegistered", [] {}, false},
    {"NoLogger", [] { TestRegistry::DeleteValue(u"", u"Logger"); }, true},
    {"LoggerNotAClass", [] { TestRegistry::SetString(u"", u"Logger", u"nothing"); }, true},
    {"SchedulerFails",
     [] {
         TestRegistry::SetNumber(u"Schedulers\\S1\\Trader", u"InitResult",
                                 static_cast<DWORD>(E_ACCESSDENIED));
     },
     true},
};

class FailedStarts : public HostProcess, public ::testing::WithParamInterface<FailedStart> {};

// A start that fails ends the process with a non-zero status, having stopped what it
// started.
TEST_P(FailedStarts, ExitNonZero) {
    GetParam().configure();
    if (GetParam().registered) {
        ASSERT_TRUE(Run({"-RegServer"}).ok());
    }
    const auto result = Run({});
    EXPECT_EQ(result.outcome, process::Result::Outcome::Exited);
    EXPECT_NE(result.exit_code, 0) << result.output << result.error;
    // Equal counts mean every listener that was initialized was also terminated; zero against zero
    // passes when nothing started at all.
    EXPECT_EQ(CountRecords("S1_L Initialize"), CountRecords("S1_L Terminate"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStarts, ::testing::ValuesIn(kFailedStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that fails while another scheduler's is under way stops that one too: the process
// ends with a non-zero status at once, having stopped what it started.
TEST_F(HostProcess, AFailedStartEndsTheOthersUnderWay) {
    // S0's trader holds its start on a file that is never created, while S1 fails. The process
    // must exit without waiting for S0, report S1's failure and not report S0 as a failed start.
    ConfigureScheduler(u"S0", 1);
    SetString(u"Schedulers\\S0\\Trader", u"InitHoldUntil",
              text::FromUtf8((dir_ / "never").string()));
    SetNumber(u"Schedulers\\S1\\Trader", u"InitResult", static_cast<DWORD>(E_ACCESSDENIED));
    ASSERT_TRUE(Run({"-RegServer"}).ok());
    const auto result = Run({});
    EXPECT_EQ(result.outcome, process::Result::Outcome::Exited);
    EXPECT_NE(result.exit_code, 0) << result.output << result.error;
    EXPECT_NE(result.output.find("Scheduler S1 could not be started."), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Scheduler S0 could not be started."), std::string::npos)
        << result.output;
    EXPECT_EQ(CountRecords("S0_L Initialize"), CountRecords("S0_L Terminate"));
    EXPECT_EQ(CountRecords("S1_L Initialize"), CountRecords("S1_L Terminate"));
}

// A host of three gateway traders whose logs hold a busy day. A first scheduler whose start
// holds until the test lets it go (the test trader) keeps the host from being ready meanwhile:
// the traders must read their logs while it holds, side by side.
class BusyStart : public HostProcess {
protected:
    // Each trader's log holds 40,000 messages in 16 MiB, large enough that reading it takes a
    // noticeable time.
    static constexpr std::uint32_t kMessages = 40'000;
    static constexpr std::uint32_t kLogSize = 16 * 1048576;
    static constexpr std::array kTraders{u"S1", u"S2", u"S3"};

    void SetUp() override {
        HostProcess::SetUp();
        if (HasFatalFailure())
            return;
        // The codec and gateway-trader libraries are needed only here, and the Parcel value is
        // written at the root of the registry.
        for (const char* library : {"libTagWire.so", "libMVR5_Trader.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        ConfigureScheduler(u"S0", 1);
        // S0 holds its start until the file "go" exists; the traders' logs are written only after
        // this.
        HoldFirst(dir_ / "go");
        const auto logs = dir_ / "traderlog";
        std::filesystem::create_directories(logs);
        // Each name is copied into a u16string so it can be joined into the registry key and the
        // log file name.
        for (const std::u16string scheduler : kTraders) {
            ConfigureTrader(scheduler, logs);
            // Each log is named after its scheduler and today's date, all in one shared folder,
            // with the day's log written before the program starts.
            const auto path = logs / (text::ToUtf8(scheduler) + "_" +
                                      text::ToUtf8(time::TodayYyyyMmDd()) + ".log");
            day_ = trader::test::WriteDayLog(path.string(), kMessages, kLogSize);
            paths_.push_back(path);
        }
        ASSERT_TRUE(Run({"-RegServer"}).ok());
    }

    // An empty path is written here before the second run in the SIGTERM test, which expects that
    // start to finish.
    void HoldFirst(const std::filesystem::path& until) {
        SetString(u"Schedulers\\S0\\Trader", u"InitHoldUntil", text::FromUtf8(until.string()));
    }
    static void ConfigureTrader(const std::u16string& name, const std::filesystem::path& logs) {
        const std::u16string s = u"Schedulers\\" + name;
        SetNumber(s, u"Active", 1);
        SetNumber(s, u"Timeout", 50);
        SetNumber(s, u"MaxNumOfFailures", 3);
        CreateKey(s + u"\\Listeners");
        ConfigureGatewayTrader(s, logs);
    }

    // How many traders read their log to its end, resuming after the day's numbers.
    std::size_t ReadWhole() const {
        // A read that stopped early does not produce this message with the day's last numbers, so
        // it is not counted.
        return CountEvents(text::ToUtf8(text::FormatW(
            u"ReadPreviousState End ... [LastIn=%u, LastOut=%u]", day_.last_in, day_.last_out)));
    }
    // The logs hold every record the day wrote.
    void ExpectWholeLogs() const {
        for (const auto& path : paths_) {
            // Opens each log read-only and counts its records, which must equal the number the day
            // wrote.
            const trader::TraderLogStore log(quillion::read_only, path.string());
            EXPECT_EQ(std::distance(log.begin(), log.end()), static_cast<long>(day_.records))
                << path;
        }
    }

    trader::test::DayLog day_;
    std::vector<std::filesystem::path> paths_;
};

// The traders read their logs side by side, while the first scheduler's start still holds;
// the host is ready once every start has ended, each trader after the day's numbers.
TEST_F(BusyStart, TheTradersReadTheirLogsSideBySide) {
    const auto output = dir_ / "out.txt";
    Child child({}, output);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitFor([&] { return ReadWhole() == kTraders.size(); }, std::chrono::minutes(3)))
        << ReadFile(output);
    EXPECT_EQ(ReadFile(output).find("Service started"), std::string::npos);
    std::ofstream(dir_ / "go") << "go\n";
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(output).find("Service started. Version: 3.0.2") != std::string::npos;
    })) << ReadFile(output);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
}

// A SIGTERM while the traders read their logs ends the start: the reads stop, the first
// scheduler's start is ended, what started is stopped and the host exits. Nothing is lost:
// the logs hold every record, and a host started again reads each to its end.
TEST_F(BusyStart, ASigtermDuringTheReadsEndsTheStartAndLosesNothing) {
    const auto output = dir_ / "out.txt";
    {
        Child child({}, output);
        ASSERT_TRUE(child.Started());
        // Waits for exactly three start messages, one per trader, before sending the signal.
        ASSERT_TRUE(WaitFor([&] { return CountEvents("ReadPreviousState Start") == 3; },
                            std::chrono::minutes(2)))
            << ReadFile(output);
        child.Signal(SIGTERM);
        EXPECT_EQ(child.Wait(std::chrono::minutes(2)), 0) << ReadFile(output);
    }
    const std::string said = ReadFile(output);
    EXPECT_NE(said.find("Service stopped"), std::string::npos) << said;
    EXPECT_EQ(said.find("Service started"), std::string::npos) << said;
    EXPECT_EQ(said.find("could not be started"), std::string::npos) << said;
    // Each read was stopped or had ended; the first scheduler's start was ended.
    EXPECT_EQ(CountEvents("ReadPreviousState stopped") + ReadWhole(), kTraders.size());
    EXPECT_GE(CountRecords("Trader Terminate"), 1u);
    EXPECT_EQ(CountRecords("S0_L Initialize"), CountRecords("S0_L Terminate"));
    ExpectWholeLogs();

    // Emptying the event log in place keeps the same file in use for the second run.
    std::filesystem::resize_file(eventLog_, 0);
    HoldFirst({});
    Child again({}, dir_ / "again.txt");
    ASSERT_TRUE(again.Started());
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(dir_ / "again.txt").find("Service started") != std::string::npos; },
        std::chrono::minutes(5)))
        << ReadFile(dir_ / "again.txt");
    EXPECT_EQ(ReadWhole(), kTraders.size());
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
}

} // namespace
} // namespace mvr::host::test
