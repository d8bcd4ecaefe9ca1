// The real tallyup run as a process against a registry fixture, a data log written by the
// data-log code, the real logsift beside it, the real FTP client and an FTP server
// (pyftpdlib) on 127.0.0.1.
#include "platform/process/process.h"
#include "platform/process/running.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "platform/time/date_format.h"
#include "quillion/store/data_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFtpClient = "/usr/bin/tnftp";
constexpr const char* kUser = "KestaTest";
// A quote, a blank and a backslash, to go through the escaping of the FTP commands.
constexpr const char* kPassword = "Pw\"7 x\\y";
constexpr const char* kIp = "10.20.30.40";
constexpr const char* kRemoteName = "MVR_Stats10-20-30-40.txt";
constexpr char16_t kGateway[] = u"Software\\ZARIX\\KOV_Service";
constexpr int kExitFailure = 255; // exit(-1)

using mvr::test::ReadAll;

void WriteAll(const fs::path& path, const std::string& text, fs::perms mode) {
    // The temporary stream is flushed and closed at the end of this statement, before the mode is
    // set.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string Today() {
    return mvr::text::Narrow(mvr::time::TodayYyyyMmDd());
}

// Polls `done` every 20 ms for up to 30 s.
bool WaitFor(const std::function<bool()>& done) {
    // 1500 polls of 20 ms, then a last check.
    for (int i = 0; i < 1500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// pyftpdlib serving `home` with the test account; stopped when destroyed.
class FtpServer {
public:
    // Port() stays 0 when the server does not start or writes no port file. SetUp asserts on that.
    FtpServer(const fs::path& home, const fs::path& work) : server_(Options(home, work)) {
        const fs::path port_file = work / "ftp.port";
        if (!server_.Started())
            return;
        const bool ready = WaitFor(
            [&] { return fs::exists(port_file) || server_.Wait(std::chrono::milliseconds(0)); });
        if (ready && fs::exists(port_file))
            port_ = std::stoi(ReadAll(port_file));
    }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int Port() const { return port_; }
    void Stop() { server_.Stop(); }

private:
    static mvr::process::StartOptions Options(const fs::path& home, const fs::path& work) {
        mvr::process::StartOptions options;
        options.argv = {kPython, FTP_SERVER_SCRIPT, home.string(), (work / "ftp.port").string()};
        // The account goes to the server through its environment, not its argument vector.
        options.environment = {{"FTP_TEST_USER", kUser}, {"FTP_TEST_PASSWORD", kPassword}};
        options.output_file = work / "ftp.log";
        // The server's error stream also goes to ftp.log, which ExpectNoCredentialLeft leaves
        // unchecked.
        options.error_to_output_file = true;
        return options;
    }

    mvr::process::Running server_;
    int port_ = 0;
};

// A socket that listens and never answers: the client's connection completes in the
// kernel's backlog and then waits for a greeting that never comes.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname
        // then reads back.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // Port() stays 0 if any of these calls fails. The socket never accepts a connection.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool HavePeers(std::string& missing) {
    // Either peer missing turns into a skip in SetUp, and `missing` names what to install.
    if (::access(kFtpClient, X_OK) != 0) {
        missing = std::string("the FTP client ") + kFtpClient + " (package tnftp)";
        return false;
    }
    mvr::process::Options check;
    check.argv = {kPython, "-c", "import pyftpdlib"};
    check.capture_error = true;
    if (!mvr::process::Run(check).ok()) {
        missing = "pyftpdlib for /usr/bin/python3 (package python3-pyftpdlib)";
        return false;
    }
    return true;
}

class Tallyup : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        if (!HavePeers(missing)) {
            GTEST_SKIP() << "needs " << missing;
        }
        // The fixture's files live in this temporary directory, and it is removed in TearDown.
        temp_.emplace("tallyup");
        dir_ = temp_->Path();
        home_ = dir_ / "server";
        cwd_ = dir_ / "cwd";
        ::setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        fs::create_directories(home_);
        fs::create_directories(cwd_);
        // The server is started first, because its port is the value written to StatisticsFtpPort.
        server_ = std::make_unique<FtpServer>(home_, dir_);
        ASSERT_NE(server_->Port(), 0) << ReadAll(dir_ / "ftp.log");
        SetLogDirectory(dir_ / "logs");
        SetText(u"CTCI", u"LocalIPAddress", kIp);
        SetText(u"", u"StatisticsFtpServer", "127.0.0.1");
        SetNumber(u"StatisticsFtpPort", DWORD(server_->Port()));
        SetText(u"", u"StatisticsFtpUser", kUser);
        SetText(u"", u"StatisticsFtpPassword", kPassword);
    }
    void TearDown() override {
        // The server is stopped before the directory it serves is removed.
        server_.reset();
        temp_.reset();
    }

    static mvr::registry::UniqueKey Key(const std::u16string& sub) {
        // An empty sub names the gateway key itself.
        const std::u16string path = sub.empty() ? kGateway : std::u16string(kGateway) + u"\\" + sub;
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The handle owns the key; if creation failed, it holds the null handle left in `key`.
        return mvr::registry::UniqueKey(key);
    }
    static void SetText(const std::u16string& sub, const char16_t* name, const std::string& text) {
        ASSERT_EQ(mvr::registry::SetStringValue(Key(sub).get(), name, mvr::text::FromUtf8(text)),
                  ERROR_SUCCESS);
    }
    static void SetNumber(const char16_t* name, DWORD value) {
        ASSERT_EQ(mvr::registry::SetDWORDValue(Key(u"").get(), name, value), ERROR_SUCCESS);
    }
    static void Delete(const std::u16string& sub, const char16_t* name) {
        ASSERT_EQ(RegDeleteValueW(Key(sub).get(), name), ERROR_SUCCESS);
    }

    // The directory holds today's data log, written by the data-log code under the name
    // the gateway gives it.
    void SetLogDirectory(const fs::path& logs) {
        logs_ = logs;
        fs::create_directories(logs_);
        SetText(u"", u"LogDirectory", logs_.string());
        WriteDataLog();
    }
    std::string DataLog(const std::string& day) const {
        // The file name comes from the data-log code, so the test looks where the gateway writes.
        return mvr4::server::DataLogFileName(logs_.string() + "/", day);
    }
    void WriteDataLog() {
        mvr4::server::DataLog log(DataLog(Today()), 16384);
        // A reply 15,000,000 time units after its request, both under key 000123 at index 16.
        const std::uint64_t t0 = 133'000'000'000'000'000ull;
        log.Put(mvr4::server::version_2_0::Message('A', 0, "MB              000123", 1, t0, t0));
        log.Put(mvr4::server::version_2_0::Message('A', 0, "TR              000123", 1,
                                                   t0 + 1500'0000, t0 + 1500'0000));
    }
    fs::path Statistics() const { return logs_ / kRemoteName; }

    mvr::process::Result Run(std::vector<std::string> args,
                             const std::string& program = TALLYUP_PROGRAM,
                             std::vector<std::pair<std::string, std::string>> environment = {}) {
        mvr::process::Options options;
        options.argv = {program};
        options.environment = std::move(environment);
        // A copied tallyup outside the build directory would not find the project's libraries
        // without this.
        if (program != TALLYUP_PROGRAM) {
            // A copy finds the project's libraries where the build put them.
            options.environment.emplace_back("LD_LIBRARY_PATH",
                                             fs::path(TALLYUP_PROGRAM).parent_path().string());
        }
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.capture_output = true;
        options.capture_error = true;
        options.working_directory = cwd_;
        options.timeout = 180s;
        for (int attempt = 0;; ++attempt) {
            const std::string before = Today();
            auto result = mvr::process::Run(options);
            // At most two runs: a second happens only when the date changed during the first.
            if (Today() == before || attempt == 1) {
                return result;
            }
            // The run crossed midnight and looked for the new day's log: run again with it.
            if (fs::exists(DataLog(before))) {
                WriteDataLog();
            }
        }
    }

    // What the server holds, by name.
    std::vector<std::string> Stored() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // No file but the registry holds the password, and the working directory stays empty.
    void ExpectNoCredentialLeft() const {
        // Nothing may be left in the working directory, not even a temporary command file.
        EXPECT_TRUE(fs::is_empty(cwd_));
        // Every regular file under the test directory, the server's stored copies and the logs
        // included, is searched for the password.
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.is_regular_file() && entry.path() != dir_ / "registry.reg" &&
                entry.path() != dir_ / "ftp.log") {
                EXPECT_EQ(ReadAll(entry.path()).find(kPassword), std::string::npos) << entry.path();
            }
        }
    }

    void ExpectUploaded(const mvr::process::Result& result) {
        EXPECT_EQ(result.exit_code, 0) << result.output << result.error;
        EXPECT_NE(
            result.output.find("\nStatistics have been successfully produced and sent to ZARIX\n"),
            std::string::npos)
            << result.output;
        // Exactly one file is stored, and under the remote name.
        EXPECT_EQ(Stored(), std::vector<std::string>{kRemoteName});
        const std::string local = ReadAll(Statistics());
        EXPECT_NE(local.find("AB12"), std::string::npos) << local;
        // The stored copy must match the local statistics byte for byte.
        EXPECT_EQ(ReadAll(home_ / kRemoteName), local);
        ExpectNoCredentialLeft();
    }

    void ExpectRefused(const mvr::process::Result& result, const std::string& reason) {
        // kExitFailure is 255, the status of exit(-1).
        EXPECT_EQ(result.exit_code, kExitFailure) << result.output << result.error;
        EXPECT_NE(result.output.find("Cannot send statistics to ZARIX: "), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find(reason), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("successfully"), std::string::npos);
        EXPECT_EQ(result.output.find(kPassword), std::string::npos);
        // A refusal must leave the server with no file at all.
        EXPECT_TRUE(Stored().empty());
        ExpectNoCredentialLeft();
    }

    std::optional<mvr::test::TempDir> temp_;
    fs::path dir_;
    fs::path home_;
    fs::path cwd_;
    fs::path logs_;
    std::unique_ptr<FtpServer> server_;

private:
    struct Paths {};
};

TEST_F(Tallyup, UploadsTodaysStatisticsUnderTheirOwnName) {
    const std::string registry = ReadAll(dir_ / "registry.reg");
    // The registry file is compared before and after, so the run must only read the keys.
    ExpectUploaded(Run({"AB12"}));
    // The keys are only read.
    EXPECT_EQ(ReadAll(dir_ / "registry.reg"), registry);
}

// Only the logsift beside tallyup is run, never one found through PATH.
TEST_F(Tallyup, WithoutALogsiftBesideItNothingIsSent) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The copy has no logsift beside it.
    fs::copy_file(TALLYUP_PROGRAM, bin / "tallyup");
    // A PATH and a working directory that both hold a logsift.
    fs::copy_file(LOGSIFT_PROGRAM, cwd_ / "logsift");
    const std::string path = fs::path(LOGSIFT_PROGRAM).parent_path().string() + ":/usr/bin:/bin";
    const auto result = Run({"AB12"}, (bin / "tallyup").string(), {{"PATH", path}});
    // The working directory's copy is removed before the checks, which require that directory to
    // be empty.
    fs::remove(cwd_ / "logsift");
    // The refusal names the logsift expected beside the copy, although the first PATH directory
    // and the working directory both hold one.
    ExpectRefused(result, bin.string() + "/logsift");
}

TEST_F(Tallyup, ALogDirectoryWithABlankWorks) {
    // A new log directory with blanks, holding a new copy of today's data log.
    SetLogDirectory(dir_ / "my logs" / "day one");
    ExpectUploaded(Run({"AB12"}));
}

// tallyup copied beside a logsift and an FTP client that record their argument vectors
// and then run the real programs.
TEST_F(Tallyup, NoChildGetsACredentialInItsArguments) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(TALLYUP_PROGRAM, bin / "tallyup");
    const auto record = [&](const std::string& name, const std::string& real) {
        // Each wrapper writes its $0 and arguments, one per line, to <name>.argv and then runs the
        // real program. owner_all makes it executable.
        WriteAll(bin / name,
                 "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" +
                     (dir_ / (name + ".argv")).string() + "'\nexec '" + real + "' \"$@\"\n",
                 fs::perms::owner_all);
    };
    record("logsift", LOGSIFT_PROGRAM);
    record("ftp", kFtpClient);
    // tallyup is pointed at the recording wrapper rather than the real client.
    SetText(u"", u"StatisticsFtpClient", (bin / "ftp").string());
    ExpectUploaded(Run({"AB12"}, (bin / "tallyup").string()));
    const std::string logsift = ReadAll(dir_ / "logsift.argv");
    const std::string ftp = ReadAll(dir_ / "ftp.argv");
    // The full logsift argument vector, in this exact order.
    EXPECT_EQ(logsift, (bin / "logsift").string() + "\n-st\n-tm\n1\n-fid\nAB12\n-ip\n" + kIp +
                           "\n-i\n" + DataLog(Today()) + "\n-o\n" + Statistics().string() + "\n");
    // The client gets only flags, so the account and server must reach it some other way than its
    // arguments.
    EXPECT_EQ(ftp, (bin / "ftp").string() + "\n-n\n-v\n-g\n");
    // The server address is checked as well as the account.
    for (const std::string secret : {kUser, kPassword, "127.0.0.1"}) {
        EXPECT_EQ(logsift.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ftp.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Tallyup, MemberIdsOtherThanOneToFourLettersOrDigitsAreRefused) {
    // No argument, two arguments, an empty one, five characters, and ids with ';', '$', a blank, a
    // slash or a newline.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"AB12", "CD34"}, {""}, {"ABCDE"}, {"A;id"}, {"$(id)"}, {"A B"}, {"../x"}, {"A\n"},
    };
    for (const auto& args : cases) {
        const auto result = Run(args);
        EXPECT_EQ(result.exit_code, kExitFailure) << result.output;
        EXPECT_NE(result.output.find("Usage: tallyup <MEMBER_ID>\n"), std::string::npos)
            << result.output;
        EXPECT_TRUE(Stored().empty());
        // The refusal comes before logsift, so no local statistics file exists either.
        EXPECT_FALSE(fs::exists(Statistics()));
    }
}

TEST_F(Tallyup, SettingsThatCannotBeUsedStopItBeforeAnyChildRuns) {
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* reason;
    };
    const Case cases[] = {
        {"no gateway key",
         [this] { ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kGateway), ERROR_SUCCESS); },
         "Software\\ZARIX\\KOV_Service cannot be opened"},
        {"no CTCI key",
         [this] { ASSERT_EQ(RegDeleteTreeW(Key(u"").get(), u"CTCI"), ERROR_SUCCESS); },
         "Software\\ZARIX\\KOV_Service\\CTCI cannot be opened"},
        {"no LogDirectory", [this] { Delete(u"", u"LogDirectory"); },
         "\"LogDirectory\" is missing"},
        {"a newline in LogDirectory",
         [this] { SetText(u"", u"LogDirectory", (logs_ / "a\nb").string()); },
         "\"LogDirectory\" holds a control character"},
        {"no LocalIPAddress", [this] { Delete(u"CTCI", u"LocalIPAddress"); },
         "\"LocalIPAddress\" is missing"},
        {"three parts", [this] { SetText(u"CTCI", u"LocalIPAddress", "10.20.30"); },
         "\"LocalIPAddress\" is not a dotted quad"},
        {"a command", [this] { SetText(u"CTCI", u"LocalIPAddress", "1.2.3.4;id"); },
         "\"LocalIPAddress\" is not a dotted quad"},
        {"no server", [this] { Delete(u"", u"StatisticsFtpServer"); },
         "\"StatisticsFtpServer\" is missing"},
        {"a server with a blank", [this] { SetText(u"", u"StatisticsFtpServer", "127.0.0.1 21"); },
         "\"StatisticsFtpServer\" is not a host name"},
        {"a server that reads as an option", [this] { SetText(u"", u"StatisticsFtpServer", "-d"); },
         "\"StatisticsFtpServer\" is not a host name"},
        {"no user", [this] { Delete(u"", u"StatisticsFtpUser"); },
         "\"StatisticsFtpUser\" is missing"},
        {"an empty user", [this] { SetText(u"", u"StatisticsFtpUser", ""); },
         "\"StatisticsFtpUser\" is empty"},
        {"no password", [this] { Delete(u"", u"StatisticsFtpPassword"); },
         "\"StatisticsFtpPassword\" is missing"},
        {"an empty password", [this] { SetText(u"", u"StatisticsFtpPassword", ""); },
         "\"StatisticsFtpPassword\" is empty"},
        {"a command in the password", [this] { SetText(u"", u"StatisticsFtpPassword", "x\n!id"); },
         "\"StatisticsFtpPassword\" holds a control character"},
        {"a client found through PATH", [this] { SetText(u"", u"StatisticsFtpClient", "tnftp"); },
         "\"StatisticsFtpClient\" must be an absolute path"},
        {"port 0", [this] { SetNumber(u"StatisticsFtpPort", 0); },
         "\"StatisticsFtpPort\" must be from 1 to 65535"},
    };
    // Each case restarts the fixture, so its one change meets fresh settings, a new server and a
    // new data log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // A SetUp that skipped leaves no fixture to change.
        if (IsSkipped()) {
            return;
        }
        c.change();
        ExpectRefused(Run({"AB12"}), c.reason);
        EXPECT_FALSE(fs::exists(Statistics()));
    }
}

TEST_F(Tallyup, AMissingDataLogIsAFailure) {
    // Only today's log is removed, so tallyup has no data log to read.
    fs::remove(DataLog(Today()));
    ExpectRefused(Run({"AB12"}), "today's data log");
    EXPECT_FALSE(fs::exists(Statistics()));
}

TEST_F(Tallyup, AFailingLogsiftIsAFailure) {
    // logsift cannot create its output where a directory stands.
    fs::create_directories(Statistics());
    ExpectRefused(Run({"AB12"}), "logsift");
}

TEST_F(Tallyup, AServerThatIsDownIsAFailure) {
    server_->Stop();
    // Even with the server down, the run must end with this failure rather than report success.
    ExpectRefused(Run({"AB12"}), "failed: the server did not confirm the upload");
}

TEST_F(Tallyup, ARefusedLogOnIsAFailureAndNamesNoCredential) {
    SetText(u"", u"StatisticsFtpPassword", "wrong");
    const auto result = Run({"AB12"});
    ExpectRefused(result, "530");
    // The rejected password must not appear in the output either.
    EXPECT_EQ(result.output.find("wrong"), std::string::npos) << result.output;
}

TEST_F(Tallyup, AStalledServerIsStoppedAfterTheTimeOut) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    SetNumber(u"StatisticsFtpPort", DWORD(silent.Port()));
    // With a timeout of 2, the client waiting for a greeting is stopped well before Run's 180 s
    // limit.
    SetNumber(u"StatisticsFtpTimeout", 2);
    ExpectRefused(Run({"AB12"}), "timed out");
}

} // namespace
