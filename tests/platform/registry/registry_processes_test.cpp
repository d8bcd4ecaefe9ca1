// Several processes sharing one file: no write is lost, and each sees the others' changes.
#include "tests/platform/registry/registry_fixture.h"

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
