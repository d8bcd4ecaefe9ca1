// Several processes sharing one file: no write is lost, and each sees the others' changes.
#include "tests/platform/registry/registry_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace mvr::registry::test {
namespace {

using ProcessesTest = RegistryTest;

constexpr int kChildren = 4;
constexpr int kWritesEach = 25;

// Waits for a child for at most the time given; kills it when it takes longer.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child process; its exit code is body's result.
template <class F> pid_t Spawn(F body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

std::u16string Name(int child, int n) {
    std::string text = "c" + std::to_string(child) + "_" + std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

TEST_F(ProcessesTest, ConcurrentWritersLoseNothing) {
    RegCloseKey(Create(u"Software\\Shared"));
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        children.push_back(Spawn([c] {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_ALL_ACCESS, &key))
                return 10;
            for (int n = 0; n < kWritesEach; ++n) {
                DWORD value = static_cast<DWORD>(c * 1000 + n);
                if (RegSetValueExW(key, Name(c, n).c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&value), sizeof value))
                    return 11;
                // Every process also creates keys, which take the other path.
                HKEY sub = nullptr;
                std::u16string sub_name = u"k" + Name(c, n);
                if (RegCreateKeyExW(key, sub_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &sub, nullptr))
                    return 12;
                RegCloseKey(sub);
            }
            return 0;
        }));
        ASSERT_GT(children.back(), 0);
    }
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid, std::chrono::seconds(30)), 0);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(kChildren * kWritesEach));
    EXPECT_EQ(subkeys, static_cast<DWORD>(kChildren * kWritesEach));
    for (int c = 0; c < kChildren; ++c)
        for (int n = 0; n < kWritesEach; ++n) {
            DWORD value = 0, size = sizeof value, type = 0;
            ASSERT_EQ(RegQueryValueExW(key, Name(c, n).c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(c * 1000 + n));
        }
    RegCloseKey(key);
}

// Writes n values named after the child into Software\Shared; 0 when all succeeded.
int WriteValues(int child, int n) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_ALL_ACCESS, &key))
        return 10;
    for (int i = 0; i < n; ++i) {
        DWORD value = static_cast<DWORD>(i);
        if (RegSetValueExW(key, Name(child, i).c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof value))
            return 11;
    }
    RegCloseKey(key);
    return 0;
}

TEST_F(ProcessesTest, WritersThroughALinkAndToItsTargetShareOneLock) {
    RegCloseKey(Create(u"Software\\Shared"));
    auto link = dir_ / "link.reg";
    std::filesystem::create_symlink(path_.filename(), link);
    constexpr int kWrites = 60;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        std::string named = c == 0 ? link.string() : path_.string();
        children.push_back(Spawn([c, named] {
            ::setenv("MVR_REGISTRY", named.c_str(), 1);
            return WriteValues(c, kWrites);
        }));
        ASSERT_GT(children.back(), 0);
    }
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid, std::chrono::seconds(60)), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link)); // the link still leads to the file
    HKEY key = Create(u"Software\\Shared");
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(2 * kWrites));
    RegCloseKey(key);
}

TEST_F(ProcessesTest, WriteByRootLeavesTheFileToItsAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can write a file that another account owns";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNoGroup = 65534;
    HKEY key = Create(u"Software\\Shared");
    Set(key, u"before", REG_DWORD, {1, 0, 0, 0});
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    ::unlink((path_.string() + ".lock").c_str()); // the next write (as root) makes it anew

    Set(key, u"by root", REG_DWORD, {2, 0, 0, 0});
    RegCloseKey(key);
    for (const auto& file : {path_.string(), path_.string() + ".lock"}) {
        SCOPED_TRACE(file);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNoGroup);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }

    // The account the file belongs to still reads and writes it.
    pid_t pid = Spawn([] {
        if (::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)
            return 20;
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k))
            return 21;
        DWORD value = 0, size = sizeof value;
        if (RegQueryValueExW(k, u"by root", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size) ||
            value != 2)
            return 22;
        value = 3;
        return RegSetValueExW(k, u"by its account", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof value)
                   ? 23
                   : 0;
    });
    EXPECT_EQ(WaitChild(pid, std::chrono::seconds(30)), 0);
}

TEST_F(ProcessesTest, ReadersSeeAnotherProcessChangesAndDeletes) {
    HKEY key = Create(u"Software\\Seen");
    Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, u"v", type, data), ERROR_SUCCESS); // cached here now

    // Quick successive writes of equal size must each be seen.
    for (BYTE n = 2; n < 6; ++n) {
        pid_t pid = Spawn([n] {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Seen", 0, KEY_SET_VALUE, &k))
                return 1;
            BYTE bytes[4] = {n, 0, 0, 0};
            return RegSetValueExW(k, u"v", 0, REG_DWORD, bytes, 4) == ERROR_SUCCESS ? 0 : 2;
        });
        ASSERT_EQ(WaitChild(pid, std::chrono::seconds(10)), 0);
        ASSERT_EQ(Get(key, u"v", type, data), ERROR_SUCCESS);
        EXPECT_EQ(data, std::vector<BYTE>({n, 0, 0, 0}));
    }

    pid_t pid = Spawn([] {
        return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Seen") == ERROR_SUCCESS ? 0 : 1;
    });
    ASSERT_EQ(WaitChild(pid, std::chrono::seconds(10)), 0);
    EXPECT_EQ(Get(key, u"v", type, data), ERROR_KEY_DELETED);
    RegCloseKey(key);
}

TEST_F(ProcessesTest, ThreadsShareTheCacheSafely) {
    HKEY key = Create(u"Software\\Threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([key, t] {
            for (int n = 0; n < 20; ++n) {
                DWORD value = static_cast<DWORD>(n);
                RegSetValueExW(key, Name(t, n).c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), sizeof value);
                DWORD size = sizeof value;
                RegQueryValueExW(key, Name(t, n).c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&value), &size);
            }
        });
    for (auto& thread : threads)
        thread.join();
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 80u);
    RegCloseKey(key);
}

} // namespace
} // namespace mvr::registry::test
