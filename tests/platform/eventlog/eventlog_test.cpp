/*
 * Tests the event log. Entries written through ReportEventW land as one line each in the file sink
 * at event_log_, and ReadEntries parses them back. The fixture fixes the clock so every line has
 * the same timestamp, and resets it afterwards. Further tests cover handle and argument checks,
 * write failures, concurrent writers, the registry keys for a source, the escape format, writing
 * with no descriptor left, and writing after the file is rotated.
 */
#include "platform/debug/lasterror.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/time/clock.h"
#include "platform/time/filetime.h"
#include "tests/support/no_descriptors.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using mvr::eventlog::Entry;
using mvr::eventlog::ReadEntries;

class EventLogTest : public mvr::test::TempDirTest {
protected:
    // The clock is pinned to one instant, converted from SYSTEMTIME to a FILETIME count, so the
    // expected lines can spell out the timestamp exactly.
    void SetUp() override {
        TempDirTest::SetUp();
        // 2026-12-13 13:45:12.345 UTC
        SYSTEMTIME st{2026, 12, 0, 13, 13, 45, 12, 345};
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        mvr::time::Clock::SetFixed(mvr::time::ToUint64(ft));
    }
    void TearDown() override {
        mvr::time::Clock::Reset();
        TempDirTest::TearDown();
    }

    // Wraps ReportEventW with category 0 and no raw data, taking the string count from the vector.
    static BOOL Report(HANDLE source, WORD type, DWORD id, std::vector<LPCWSTR> strings,
                       PSID user = nullptr) {
        return ReportEventW(source, type, 0, id, user, static_cast<WORD>(strings.size()), 0,
                            strings.data(), nullptr);
    }
};

TEST_F(EventLogTest, LinesInTheFileSink) {
    HANDLE source = RegisterEventSourceW(nullptr, u"KOV_Service");
    ASSERT_NE(source, nullptr);
    // The SID holds a user and a domain, which a line shows as user[domain]. A report without a
    // user writes - in that field.
    SID caller{u"trader1", u"GW01"};
    ASSERT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 0x20000003, {u"[    4242] 09:05:07-012 Bad"}));
    ASSERT_TRUE(Report(source, EVENTLOG_WARNING_TYPE, 0x20000002, {u"two\r\nlines\tand \\ slash"}));
    ASSERT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 0xE0000000, {u"first", u"second"}));
    ASSERT_TRUE(Report(source, EVENTLOG_SUCCESS, 0x20000000, {}, &caller));
    ASSERT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 1, {u"caf\u00E9"}, &caller));
    ASSERT_TRUE(DeregisterEventSource(source));

    // Each line is the time, source, type name, id as eight hex digits, user or -, and then the
    // strings joined by " | ". CR, LF, tab and backslash are escaped, and non-ASCII text is
    // written as UTF-8.
    EXPECT_EQ(
        ReadAll(event_log_),
        "2026-12-13T13:45:12.345Z KOV_Service ERROR 0x20000003 - [    4242] 09:05:07-012 Bad\n"
        "2026-12-13T13:45:12.345Z KOV_Service WARNING 0x20000002 - "
        "two\\r\\nlines\\tand \\\\ slash\n"
        "2026-12-13T13:45:12.345Z KOV_Service INFORMATION 0xE0000000 - first | second\n"
        "2026-12-13T13:45:12.345Z KOV_Service SUCCESS 0x20000000 trader1[GW01] \n"
        "2026-12-13T13:45:12.345Z KOV_Service ERROR 0x00000001 trader1[GW01] caf\xC3\xA9\n");

    // ReadEntries undoes the escaping, so the text comes back with real CR, LF and tab characters.
    const auto entries = ReadEntries(event_log_);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].text, "two\r\nlines\tand \\ slash");
    EXPECT_EQ(entries[1].type, "WARNING");
    EXPECT_EQ(entries[1].event_id, 0x20000002u);
    EXPECT_EQ(entries[3].user, "trader1[GW01]");
    // With no strings the text is empty, although the line still ends in a space after the user.
    EXPECT_EQ(entries[3].text, "");
    struct stat st {};
    ASSERT_EQ(stat(event_log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A null source name is invalid, a remote machine name is refused as unreachable, and an empty
// machine name is accepted as the local one.
TEST_F(EventLogTest, HandlesAndArgumentsAreChecked) {
    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\some-other-machine", u"X"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    HANDLE local = RegisterEventSourceW(u"", u"S");
    ASSERT_NE(local, nullptr);
    EXPECT_FALSE(Report(local, 3, 1, {u"x"})); // no such type
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeregisterEventSource(local));
    // After deregistering, the handle no longer works: reports fail, as does a second deregister
    // and a handle that was never issued. None of these writes a line.
    EXPECT_FALSE(Report(local, EVENTLOG_ERROR_TYPE, 1, {u"after close"}));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(local));
    EXPECT_FALSE(Report(reinterpret_cast<HANDLE>(0x1234), EVENTLOG_ERROR_TYPE, 1, {u"made up"}));
    EXPECT_TRUE(ReadEntries(event_log_).empty());
}

// Pointing MVR_EVENT_LOG into a directory that does not exist makes the report fail instead of
// creating the directory.
TEST_F(EventLogTest, UnwritableFileIsReported) {
    ::setenv("MVR_EVENT_LOG", (dir_ / "missing" / "events.log").c_str(), 1);
    HANDLE source = RegisterEventSourceW(nullptr, u"S");
    EXPECT_FALSE(Report(source, EVENTLOG_ERROR_TYPE, 1, {u"x"}));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND); // ENOENT
    DeregisterEventSource(source);
}

// Four threads each write 200 lines of 300 copies of one letter. Every parsed entry must be
// complete and made of a single letter, so no two writes can have interleaved within a line.
TEST_F(EventLogTest, ConcurrentWritersKeepLinesWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            HANDLE source = RegisterEventSourceW(nullptr, u"Multi");
            const std::u16string text(300, static_cast<char16_t>(u'a' + t));
            for (int i = 0; i < kLines; ++i)
                Report(source, EVENTLOG_INFORMATION_TYPE, static_cast<DWORD>(i), {text.c_str()});
            DeregisterEventSource(source);
        });
    }
    for (auto& thread : threads)
        thread.join();
    const auto entries = ReadEntries(event_log_);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& entry : entries)
        EXPECT_EQ(entry.text, std::string(300, entry.text[0]));
}

// RegisterSourceKeys creates the source's key under the EventLog Application path. It holds
// TypesSupported as a DWORD and EventMessageFile as an expandable string with the given path.
TEST_F(EventLogTest, SourceKeysAreWrittenAndRemoved) {
    ASSERT_EQ(mvr::eventlog::RegisterSourceKeys(u"QSV_Service", u"/opt/mvr/libBaseJournal.so"),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    const std::u16string path =
        u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QSV_Service";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0, value = 0, size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(key, u"TypesSupported", nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 7u);
    // 64 characters hold the path and its terminator, and size is passed in bytes.
    char16_t file[64] = {};
    size = sizeof file;
    ASSERT_EQ(RegQueryValueExW(key, u"EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(file), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::u16string(file), u"/opt/mvr/libBaseJournal.so");
    RegCloseKey(key);

    EXPECT_EQ(mvr::eventlog::UnregisterSourceKeys(u"QSV_Service"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // Removing keys that are already gone still succeeds.
    EXPECT_EQ(mvr::eventlog::UnregisterSourceKeys(u"QSV_Service"), ERROR_SUCCESS);
}

struct EscapeCase {
    std::string raw;
    bool blanks;
    std::string escaped;
};

// When blanks is true, spaces become \x20. NUL and other control bytes use \xNN, CR and LF use \r
// and \n, and a backslash is doubled so that a literal \x41 is not read back as an escape.
TEST(EventLogEscapeTest, EscapesRoundTrip) {
    const EscapeCase cases[] = {
        {"plain text", false, "plain text"},
        {"a b", true, "a\\x20b"},
        {"cr\rlf\n", false, "cr\\rlf\\n"},
        {"back\\slash", false, "back\\\\slash"},
        {std::string("nul\0bell\x07", 9), false, "nul\\x00bell\\x07"},
        {"\\x41", false, "\\\\x41"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mvr::eventlog::Escape(c.raw, c.blanks), c.escaped);
        EXPECT_EQ(mvr::eventlog::Unescape(c.escaped), c.raw);
    }
    // ParseLine gives no value for lines it does not accept, including one that has a line's
    // fields but placeholder values in them.
    EXPECT_FALSE(mvr::eventlog::ParseLine("not an entry").has_value());
    EXPECT_FALSE(mvr::eventlog::ParseLine("t s ERROR 0x1 - text").has_value());
}

} // namespace

namespace {

// An entry is written when the process has no descriptor left, both to a file opened
// before and to one that is written for the first time after OpenSinks.
TEST_F(EventLogTest, EntriesAreWrittenWithNoDescriptorLeft) {
    // The first report opens the file before descriptors run out, so the report made while they
    // are exhausted can reuse it.
    HANDLE source = RegisterEventSourceW(nullptr, u"KOV_Service");
    ASSERT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 1, {u"before"}));
    {
        mvr::test::NoDescriptorsLeft exhausted;
        EXPECT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 2, {u"while exhausted"}));
    }
    // After MVR_EVENT_LOG moves, OpenSinks opens the new file ahead of time, so the next report
    // needs no new descriptor.
    const std::string other = (dir_ / "other.log").string();
    ::setenv("MVR_EVENT_LOG", other.c_str(), 1);
    mvr::eventlog::OpenSinks();
    {
        mvr::test::NoDescriptorsLeft exhausted;
        EXPECT_TRUE(Report(source, EVENTLOG_ERROR_TYPE, 3, {u"opened ahead"}));
    }
    DeregisterEventSource(source);
    // The first file holds only the two earlier entries, because the third went only to the new
    // path.
    const auto first = ReadEntries(event_log_);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].text, "while exhausted");
    const auto second = ReadEntries(other);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text, "opened ahead");
}

// A file removed or moved aside (rotated) is not written on: the next entry makes a new
// one at the path.
TEST_F(EventLogTest, ARotatedFileIsOpenedAgain) {
    // After the rename, the next report makes a new file at the path. After that file is removed,
    // the next report makes yet another one, so the current file holds only the last entry and
    // again has mode 0600.
    HANDLE source = RegisterEventSourceW(nullptr, u"S");
    ASSERT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 1, {u"old"}));
    std::filesystem::rename(event_log_, dir_ / "events.log.1");
    ASSERT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 2, {u"new"}));
    std::filesystem::remove(event_log_);
    ASSERT_TRUE(Report(source, EVENTLOG_INFORMATION_TYPE, 3, {u"newer"}));
    DeregisterEventSource(source);
    const auto rotated = ReadEntries((dir_ / "events.log.1").string());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated[0].text, "old");
    const auto current = ReadEntries(event_log_);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].text, "newer");
    struct stat st {};
    ASSERT_EQ(stat(event_log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
