// Several processes sharing one file: no write is lost, and each sees the others' changes.
#include "platform/process/running.h"
#include "tests/platform/registry/registry_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mvr::registry::test {
namespace {

using ProcessesTest = RegistryTest;

// Four writer processes, each adding 25 values (and, in the first test, 25 subkeys), so 4 × 25 =
// 100 of each are expected under Software\Shared.
constexpr int kChildren = 4;
constexpr int kWritesEach = 25;

// The helper program's run with `args`, in MVR_REGISTRY's file or in `registry`.
mvr::process::StartOptions Writer(std::vector<std::string> args, const std::string& registry = {}) {
    mvr::process::StartOptions options;
    options.argv = {MVR_REGISTRY_WRITER};
    // The helper's path is argv[0] and `args` follow it, so the mode word lands in argv[1], where
    // the helper's main looks for it.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    if (!registry.empty())
        options.environment = {{"MVR_REGISTRY", registry}};
    return options;
}

// The exit code of a child given at most `limit`; -1 when it did not end by itself.
int ExitCode(mvr::process::Running& child, std::chrono::seconds limit) {
    // Wait gives no result when the limit passes, and a child ended by a signal has an outcome
    // other than Exited. Both map to -1, which a test expecting 0 reports as a failure.
    const auto result = child.Wait(limit);
    return result && result->outcome == mvr::process::Result::Outcome::Exited ? result->exit_code
                                                                              : -1;
}

// Runs the helper to its end (at most `limit`) and gives its exit code.
int RunWriter(std::vector<std::string> args, std::chrono::seconds limit) {
    mvr::process::Running child(Writer(std::move(args)));
    return ExitCode(child, limit);
}

// Builds the same names the helper writes: child 2, write 7 gives u"c2_7". Every character is
// ASCII, so widening byte by byte is exact.
std::u16string Name(int child, int n) {
    std::string text = "c" + std::to_string(child) + "_" + std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

TEST_F(ProcessesTest, ConcurrentWritersLoseNothing) {
    // The shared key must exist first, because the helper only opens Software\Shared and exits
    // with 10 if it is missing.
    RegCloseKey(Create(u"Software\\Shared"));
    std::vector<std::unique_ptr<mvr::process::Running>> children;
    for (int c = 0; c < kChildren; ++c) {
        // Every process also creates keys, which take the other path.
        children.push_back(std::make_unique<mvr::process::Running>(
            Writer({"write", std::to_string(c), std::to_string(kWritesEach), "keys"})));
        // A child that failed to start ends the test here, since its writes would be missing from
        // every count below.
        ASSERT_TRUE(children.back()->Started());
    }
    // The waits begin only after all children have started, so their writes run at the same time
    // and can overlap.
    for (auto& child : children)
        EXPECT_EQ(ExitCode(*child, std::chrono::seconds(30)), 0);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Each child passed "keys", so besides 100 values there must be 100 subkeys named k<name>. A
    // single lost write lowers one of the two counts.
    EXPECT_EQ(values, static_cast<DWORD>(kChildren * kWritesEach));
    EXPECT_EQ(subkeys, static_cast<DWORD>(kChildren * kWritesEach));
    for (int c = 0; c < kChildren; ++c)
        for (int n = 0; n < kWritesEach; ++n) {
            DWORD value = 0, size = sizeof value, type = 0;
            ASSERT_EQ(RegQueryValueExW(key, Name(c, n).c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS);
            // Child 3's write 24 must hold 3024, so a value taken from another child or a stale
            // read fails here, not just a missing one.
            EXPECT_EQ(value, static_cast<DWORD>(c * 1000 + n));
        }
    RegCloseKey(key);
}

TEST_F(ProcessesTest, WritersThroughALinkAndToItsTargetShareOneLock) {
    RegCloseKey(Create(u"Software\\Shared"));
    auto link = dir_ / "link.reg";
    // The link's target is the file's bare name, which resolves from the link's own folder. It
    // therefore leads to path_ only while path_ lies in dir_.
    std::filesystem::create_symlink(path_.filename(), link);
    constexpr int kWrites = 60;
    std::vector<std::unique_ptr<mvr::process::Running>> children;
    for (int c = 0; c < 2; ++c) {
        // Child 0 opens the registry through the link and child 1 by the real path. If the two
        // took different locks, one rewrite could overwrite the other and the total would fall
        // below 120.
        const std::string named = c == 0 ? link.string() : path_.string();
        children.push_back(std::make_unique<mvr::process::Running>(
            Writer({"write", std::to_string(c), std::to_string(kWrites)}, named)));
        ASSERT_TRUE(children.back()->Started());
    }
    for (auto& child : children)
        EXPECT_EQ(ExitCode(*child, std::chrono::seconds(60)), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link)); // the link still leads to the file
    HKEY key = Create(u"Software\\Shared");
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 2 writers × 60 writes = 120 values.
    EXPECT_EQ(values, static_cast<DWORD>(2 * kWrites));
    RegCloseKey(key);
}

TEST_F(ProcessesTest, WriteByRootLeavesTheFileToItsAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can write a file that another account owns";
    // The same number, 65534, serves as both the uid and the gid that will own the folder and the
    // file.
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNoGroup = 65534;
    HKEY key = Create(u"Software\\Shared");
    Set(key, u"before", REG_DWORD, {1, 0, 0, 0});
    // Folder and file are given away before the next write. The root write below must then keep
    // their owner, group and mode 0640 rather than leave files owned by root.
    ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    ::unlink((path_.string() + ".lock").c_str()); // the next write (as root) makes it anew

    // This write as root recreates the lock file removed above. The loop then checks that both
    // files carry the account's owner, group and mode.
    Set(key, u"by root", REG_DWORD, {2, 0, 0, 0});
    RegCloseKey(key);
    for (const auto& file : {path_.string(), path_.string() + ".lock"}) {
        SCOPED_TRACE(file);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNoGroup);
        // Only the permission bits are compared; the file-type bits of st_mode are masked off.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }

    // The account the file belongs to still reads and writes it.
    EXPECT_EQ(RunWriter({"as-account", std::to_string(kNobody), std::to_string(kNoGroup)},
                        std::chrono::seconds(30)),
              0);
}

TEST_F(ProcessesTest, ReadersSeeAnotherProcessChangesAndDeletes) {
    HKEY key = Create(u"Software\\Seen");
    Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, u"v", type, data), ERROR_SUCCESS); // cached here now

    // Quick successive writes of equal size must each be seen.
    for (BYTE n = 2; n < 6; ++n) {
        // The helper has exited before Get runs, so each read must pick up a change made by a
        // process that is already gone. For n = 2 the expected bytes are {2, 0, 0, 0}.
        ASSERT_EQ(
            RunWriter({"set", "Software\\Seen", "v", std::to_string(n)}, std::chrono::seconds(10)),
            0);
        ASSERT_EQ(Get(key, u"v", type, data), ERROR_SUCCESS);
        EXPECT_EQ(data, std::vector<BYTE>({n, 0, 0, 0}));
    }

    // Another process deletes the tree while this handle stays open. The read through the handle
    // must then report ERROR_KEY_DELETED rather than the value cached earlier.
    ASSERT_EQ(RunWriter({"delete-tree", "Software\\Seen"}, std::chrono::seconds(10)), 0);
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
