/*
 * Tests the service layer against systemd and the registry. It covers detection of a systemd start
 * from the environment and readiness messages sent as datagrams to NOTIFY_SOCKET. It checks a
 * stop-signal handler that runs on a thread of its own and restores or ignores the signals when it
 * ends. It also checks unit files written, quoted, validated and removed in a temporary directory.
 * A second fixture checks the LocalService value under an AppID key, and a plain test checks that
 * command words are recognised only at the end of a line.
 */
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/sync/unique_fd.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace svc = mvr::service;
using namespace std::chrono_literals;

class ServiceTest : public mvr::test::TempDirTest {
protected:
    // Both variables are process-wide, so a test that stops early on a failed ASSERT would
    // otherwise leave a systemd context set for the next test.
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("INVOCATION_ID");
        TempDirTest::TearDown();
    }
};

// Either variable alone counts as a systemd start, while NOTIFY_SOCKET set to an empty string does
// not count.
TEST_F(ServiceTest, StartedBySystemdFromTheEnvironment) {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    EXPECT_FALSE(svc::StartedBySystemd());
    setenv("INVOCATION_ID", "0123456789abcdef", 1);
    EXPECT_TRUE(svc::StartedBySystemd());
    unsetenv("INVOCATION_ID");
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    EXPECT_TRUE(svc::StartedBySystemd());
    setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_FALSE(svc::StartedBySystemd());
}

TEST_F(ServiceTest, NotifyReachesTheNotifySocket) {
    unsetenv("NOTIFY_SOCKET");
    // With no NOTIFY_SOCKET there is nowhere to send, so the call reports false.
    EXPECT_FALSE(svc::NotifyReady());
    // The test binds its own datagram socket at a path in the test directory and points
    // NOTIFY_SOCKET at it, so each message the service code sends can be read back here.
    const std::string path = (dir_ / "notify").string();
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sun_path minus one bytes, keeping the zeroed last byte as the terminator; a
    // longer temporary path would be cut short and the bind would name a different file.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    const timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    auto receive = [fd] {
        char buffer[256] = {};
        const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("<none>");
    };
    EXPECT_TRUE(svc::NotifyReady());
    EXPECT_EQ(receive(), "READY=1");
    // The status text is cut at its first newline, so the READY=1 on the second line never reaches
    // the socket as an assignment of its own.
    EXPECT_TRUE(svc::NotifyStatus("Connected\nREADY=1"));
    EXPECT_EQ(receive(), "STATUS=Connected"); // one line only: no smuggled assignments
    EXPECT_TRUE(svc::NotifyStopping());
    EXPECT_EQ(receive(), "STOPPING=1");
    close(fd);
}

TEST_F(ServiceTest, StopSignalsCallTheHandlerOnItsOwnThread) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;
    std::thread::id handler_thread;
    {
        // The handler takes the lock before touching seen and handler_thread, because it runs on a
        // thread other than the test's.
        svc::StopSignals stop([&](int sig) {
            const std::lock_guard lock(mutex);
            seen.push_back(sig);
            handler_thread = std::this_thread::get_id();
            changed.notify_all();
        });
        // Only one StopSignals may exist at a time; constructing a second while the first lives
        // throws std::logic_error.
        EXPECT_THROW(svc::StopSignals second([](int) {}), std::logic_error);
        // Both signals go to the process as a whole; the check on handler_thread below shows the
        // handler was not called on the test's own thread.
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        std::unique_lock lock(mutex);
        // Waits up to five seconds for both deliveries; the predicate covers spurious wake-ups and
        // a notify that came before the wait began.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
        std::sort(seen.begin(), seen.end()); // two kinds of signal keep no order between them
        EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGTERM}));
        EXPECT_NE(handler_thread, std::this_thread::get_id());
    }
    // Leaving the scope destroyed the StopSignals, which puts back SIGTERM's earlier disposition
    // (here the default) and frees the single slot for another.
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL); // the previous disposition is back
    svc::StopSignals again([](int) {}); // and another may be made
}

// The system call the thread is in, from /proc: its number, or -1 while it runs.
long SyscallOf(pid_t tid) {
    // The file's first field is the system call number, or the word running when the thread is not
    // in a call; a read that yields nothing also gives -1.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    return first.empty() || first == "running" ? -1 : std::stol(first);
}

// True while the thread is blocked in poll or ppoll; SYS_poll is tested only where it is defined,
// since some architectures offer only ppoll.
bool InPoll(pid_t tid) {
    const long call = SyscallOf(tid);
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

// A stop is taken by the stop thread alone: it never cuts into another thread's system call
// (where a runtime that defers signals could also hold it back for good).
TEST_F(ServiceTest, AStopSignalInterruptsNoOtherThread) {
    // The handler writes one byte to this pipe, so the test thread learns of the stop only through
    // its own poll becoming readable.
    int woken[2];
    ASSERT_EQ(pipe2(woken, O_CLOEXEC), 0);
    const mvr::UniqueFd woken_read(woken[0]), woken_write(woken[1]);
    svc::StopSignals stop([&](int) {
        const char byte = 's';
        (void)write(woken_write.get(), &byte, 1);
    });
    // The kernel thread id of the test's thread, the id that /proc/self/task lists it under.
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    // Waits up to about ten seconds for the test thread to be inside poll before sending SIGTERM,
    // so the signal arrives while poll is blocked.
    std::thread sender([self] {
        for (int i = 0; i < 10000 && !InPoll(self); ++i)
            std::this_thread::sleep_for(1ms);
        kill(getpid(), SIGTERM);
    });
    pollfd fd{woken_read.get(), POLLIN, 0};
    // Were the signal delivered to this thread, poll would end with -1 and EINTR instead of 1;
    // errno is saved before join can change it.
    const int ready = poll(&fd, 1, 30000);
    const int error = errno;
    sender.join();
    EXPECT_EQ(ready, 1) << "poll ended with " << std::strerror(error);
}

// A process that stopped on its own and is on its way out survives a stop request that
// comes late, so it ends with its own status rather than the signal's.
TEST_F(ServiceTest, ARetiredStopSignalsLeavesTheStopSignalsIgnored) {
    // Atomic because the handler, were it ever called, would run on the stop thread.
    std::atomic<int> calls{0};
    {
        svc::StopSignals stop([&](int) { ++calls; });
        // Retire leaves SIGTERM and SIGINT ignored, and the destructor that follows does not
        // restore the default, as the loop below checks.
        stop.Retire();
    }
    for (const int sig : {SIGTERM, SIGINT}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << sig;
        ASSERT_EQ(kill(getpid(), sig), 0); // would end the test binary before
    }
    EXPECT_EQ(calls.load(), 0);
    // Puts both signals back to their default disposition so later tests in the binary start from
    // the usual state.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    for (const int sig : {SIGTERM, SIGINT})
        sigaction(sig, &deflt, nullptr);
}

// Options for a valid unit that the other tests start from; the % in the description exercises
// specifier escaping, and the environment points into the test directory.
svc::UnitOptions Gateway(const std::filesystem::path& dir) {
    svc::UnitOptions options;
    options.name = "KOV_Service";
    options.description = "MVR gateway service (100% managed)";
    options.executable = "/opt/mvr/bin/KOV_Service";
    options.user = "mvr";
    options.environment = {{"MVR_REGISTRY", (dir / "registry.reg").string()}};
    return options;
}

TEST_F(ServiceTest, UnitWrittenAndRemoved) {
    const svc::UnitOptions options = Gateway(dir_);
    EXPECT_FALSE(svc::IsUnitInstalled("KOV_Service", dir_));
    // InstallUnit returns Win32-style codes: ERROR_SUCCESS here, ERROR_SERVICE_DOES_NOT_EXIST when
    // removing an absent unit, ERROR_INVALID_PARAMETER for refused options and
    // ERROR_FILE_NOT_FOUND for a missing directory.
    ASSERT_EQ(svc::InstallUnit(options, dir_), ERROR_SUCCESS);
    EXPECT_TRUE(svc::IsUnitInstalled("KOV_Service", dir_));
    const auto path = dir_ / "KOV_Service.service";
    // The whole file is compared byte for byte: the doubled percent sign is systemd's escape for a
    // literal %, and the executable and the environment assignment are quoted.
    EXPECT_EQ(ReadAll(path), "[Unit]\n"
                             "Description=MVR gateway service (100%% managed)\n"
                             "After=network-online.target\n"
                             "Wants=network-online.target\n"
                             "\n"
                             "[Service]\n"
                             "Type=notify\n"
                             "NotifyAccess=main\n"
                             "ExecStart=\"/opt/mvr/bin/KOV_Service\"\n"
                             "User=mvr\n"
                             "Environment=\"MVR_REGISTRY=" +
                                 (dir_ / "registry.reg").string() +
                                 "\"\n"
                                 "TimeoutStartSec=900\n"
                                 "KillSignal=SIGTERM\n"
                                 "TimeoutStopSec=60\n"
                                 "Restart=no\n"
                                 "NoNewPrivileges=yes\n"
                                 "\n"
                                 "[Install]\n"
                                 "WantedBy=multi-user.target\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: readable by all, writable only by the owner.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Installing again over an existing unit succeeds and overwrites it.
    ASSERT_EQ(svc::InstallUnit(options, dir_), ERROR_SUCCESS); // again: replaced
    EXPECT_EQ(svc::UninstallUnit("KOV_Service", dir_), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(svc::UninstallUnit("KOV_Service", dir_), ERROR_SERVICE_DOES_NOT_EXIST);
    // Counts the directory entries left after removal; zero means both the unit file and any
    // temporary file the write may have used are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              0); // no temporary file left behind
}

TEST_F(ServiceTest, ArgumentsAreQuotedForSystemd) {
    svc::UnitOptions options = Gateway(dir_);
    // Each argument exercises one escape: a space needs quoting, a quote and a backslash take a
    // backslash, % is doubled, and $ is doubled so systemd does not expand it.
    options.arguments = {"-Service", "two words", "quote\"back\\slash", "50%", "$HOME"};
    // UnitText returns an empty optional for options it refuses, so the check on the next line
    // guards the dereference.
    const auto text = svc::UnitText(options);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("ExecStart=\"/opt/mvr/bin/KOV_Service\" \"-Service\" \"two words\" "
                         "\"quote\\\"back\\\\slash\" \"50%%\" \"$$HOME\"\n"),
              std::string::npos)
        << *text;
}

TEST_F(ServiceTest, UnacceptableUnitsAreRefused) {
    const auto base = Gateway(dir_);
    // Each lambda spoils one field of a valid base. The faults are root by name or by uid 0, an
    // empty user, and a newline that would add a directive. The rest are a group with a space, a
    // name that leaves the directory or is empty, relative paths, and a zero start time-out.
    const std::vector<std::function<void(svc::UnitOptions&)>> faults = {
        [](auto& o) { o.user = "root"; },
        [](auto& o) { o.user = "0"; },
        [](auto& o) { o.user = ""; },
        [](auto& o) { o.user = "mvr\nUser=root"; },
        [](auto& o) { o.group = "wheel group"; },
        [](auto& o) { o.name = "../escape"; },
        [](auto& o) { o.name = ""; },
        [](auto& o) { o.executable = "relative/KOV_Service"; },
        [](auto& o) { o.description = "line\nExecStartPre=/bin/evil"; },
        [](auto& o) {
            o.arguments = {"ok", "bad\narg"};
        },
        [](auto& o) {
            o.environment = {{"A=B", "x"}};
        },
        [](auto& o) { o.working_directory = "relative"; },
        [](auto& o) { o.start_timeout = std::chrono::seconds(0); },
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        svc::UnitOptions options = base;
        faults[i](options);
        // The index i in the message names which fault was accepted when one slips through.
        EXPECT_FALSE(svc::UnitText(options).has_value()) << i;
        EXPECT_EQ(svc::InstallUnit(options, dir_), ERROR_INVALID_PARAMETER) << i;
    }
    // No refused install may leave anything in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    // A target directory that does not exist gives ERROR_FILE_NOT_FOUND and is not created.
    EXPECT_EQ(svc::InstallUnit(base, dir_ / "missing"), ERROR_FILE_NOT_FOUND);
}

class LocalServiceTest : public ServiceTest {
protected:
    static constexpr const char16_t* kAppId = u"{4CBCF409-28AD-11D3-9A21-0040C72DEFFE}";

    // Creates the AppID key if needed and writes LocalService as REG_SZ; the byte size counts the
    // terminating NUL at two bytes per char16_t, so 11 characters give 24 bytes.
    static void SetValue(const std::u16string& text) {
        HKEY key = nullptr;
        const std::u16string path = std::u16string(u"AppID\\") + kAppId;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"LocalService", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(LocalServiceTest, StartWithoutAWord) {
    // status carries the registry result, and as_service is true when the LocalService value was
    // read, whatever its text; a missing key, a missing value and an over-long value all leave it
    // false.
    svc::LocalServiceRule rule = svc::ReadLocalService(kAppId);
    EXPECT_EQ(rule.status, static_cast<LONG>(ERROR_FILE_NOT_FOUND)); // no AppID key at all
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // An AppID parent key without this id's subkey still gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(svc::ReadLocalService(kAppId).status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    SetValue(u"KOV_Service");
    rule = svc::ReadLocalService(kAppId);
    EXPECT_EQ(rule.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_TRUE(rule.as_service);

    SetValue(u""); // any content, even none
    EXPECT_TRUE(svc::ReadLocalService(kAppId).as_service);

    // A 300-character value gives ERROR_SUCCESS in status yet as_service false, so the status
    // alone does not decide a service start.
    SetValue(std::u16string(300, u'x')); // longer than the reader takes
    rule = svc::ReadLocalService(kAppId);
    EXPECT_EQ(rule.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_FALSE(rule.as_service);

    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::u16string(u"AppID\\") + kAppId).c_str(), 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"LocalService"), ERROR_SUCCESS);
    RegCloseKey(key);
    // A key that lacks the value is success with as_service false, unlike a missing key.
    rule = svc::ReadLocalService(kAppId);
    EXPECT_EQ(rule.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_FALSE(rule.as_service);
}

TEST_F(LocalServiceTest, RegistrationWritesAndClearsTheValues) {
    // SetLocalService does not create the AppID key, so with none present it fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(svc::SetLocalService(kAppId, u"KOV_Service"),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    SetValue(u"old");
    ASSERT_EQ(svc::SetLocalService(kAppId, u"KOV_Service"), static_cast<LONG>(ERROR_SUCCESS));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::u16string(u"AppID\\") + kAppId).c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    auto read = [key](const char16_t* name) {
        char16_t buffer[64] = {};
        DWORD type = 0, size = sizeof buffer;
        const LONG rc =
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<none>";
    };
    EXPECT_EQ(read(u"LocalService"), u"KOV_Service");
    // Setting the service name also writes ServiceParameters as -Service.
    EXPECT_EQ(read(u"ServiceParameters"), u"-Service");
    EXPECT_TRUE(svc::ReadLocalService(kAppId).as_service);
    // std::nullopt removes the value, and clearing again once it is gone still succeeds.
    ASSERT_EQ(svc::SetLocalService(kAppId, std::nullopt), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read(u"LocalService"), u"<none>");
    EXPECT_FALSE(svc::ReadLocalService(kAppId).as_service);
    ASSERT_EQ(svc::SetLocalService(kAppId, std::nullopt), static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
}

struct WordCase {
    const char16_t* line;
    int expected; // index into the words, -1 for none
};

// Only the last token counts: it must start with one or two dashes or a slash, match a whole word
// without regard to case, and have nothing after it, so -Services, a bare dash and a trailing x
// all give -1.
TEST(CommandWordTest, WordsCountOnlyAtTheEndOfTheLine) {
    const std::vector<std::u16string_view> words = {u"Instance", u"UnregServer", u"RegServer",
                                                    u"Service", u"Run"};
    const WordCase cases[] = {
        {u"/opt/mvr/KOV_Service -RegServer", 2},
        {u"/opt/mvr/KOV_Service -regserver", 2},
        {u"/opt/mvr/KOV_Service /Service", 3},
        {u"/opt/mvr/KOV_Service -RegServer x", -1},
        {u"/opt/mvr/KOV_Service", -1},
        {u"/opt/my-tools/KOV_Service -Run", 4},
        {u"/opt/mvr/KOV_Service --UnregServer", 1},
        {u"/opt/mvr/KOV_Service -Services", -1},
        {u"/opt/mvr/KOV_Service -", -1},
    };
    for (const auto& c : cases) {
        const auto found = svc::FindCommandWord(c.line, words);
        EXPECT_EQ(found ? static_cast<int>(*found) : -1, c.expected)
            << std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line));
    }
    const char* argv[] = {"/opt/mvr/KOV_Service", "-Service"};
    // CommandLine joins the argv entries with single spaces into one UTF-16 string.
    EXPECT_EQ(svc::CommandLine(2, argv), u"/opt/mvr/KOV_Service -Service");
}

} // namespace
