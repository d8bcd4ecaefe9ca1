// A page of zeros in the middle of the data log, as a machine crash leaves one when the
// pages around it were written back and it was not: the records after it stay where they
// are and readable at their ids, every reader skips the damage and says so, the next
// writer saves and fills it, and no new record takes the id of one that was there.
#include "quillion/store/data_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::DataLogStreamReader;
using mvr4::server::IsFillerRecord;
using mvr4::server::version_2_0::Message;
using quillion::StoreSeverity;
using store_test::CapturingReporter;
using store_test::TempDir;

namespace damaged_page {
namespace {

constexpr std::uint32_t kSize = 1 << 20;
constexpr std::uint64_t kPage = 4096;
constexpr std::size_t kRecords = 2000;

// Records of varied length, so that the page's edges cut records at varied places.
Message Numbered(std::uint32_t i) {
    return Message(static_cast<std::uint8_t>('A' + i % 26), static_cast<std::uint8_t>(i % 3),
                   "TB" + std::to_string(i) + std::string(10 + (i * 7) % 90, 'x'), i, 1000 + i,
                   2000 + i);
}

struct Written {
    std::map<std::uint32_t, Message> records; // by id
    std::uint64_t end = 0;
};

Written WriteLog(const std::string& path) {
    Written written;
    DataLog log(path, kSize);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        const Message m = Numbered(i);
        written.records.emplace(log.Put(m), m);
    }
    written.end = log.WriteOffset();
    return written;
}

// Zeros the page at `page_offset` in the file; returns the records it leaves whole.
std::map<std::uint32_t, Message> ZeroPage(const std::string& path, const Written& written,
                                          std::uint64_t page_offset) {
    auto bytes = store_test::ReadAll(path);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(page_offset), kPage, 0);
    store_test::WriteAll(path, bytes);
    std::map<std::uint32_t, Message> whole;
    for (const auto& [id, m] : written.records) {
        const std::uint64_t end = id + m.PayloadLength() + 6;
        if (end <= page_offset || id >= page_offset + kPage) {
            whole.emplace(id, m);
        }
    }
    return whole;
}

template <class Store> std::map<std::uint32_t, Message> Walk(Store& store) {
    std::map<std::uint32_t, Message> walk;
    for (auto it = store.begin(); it != store.end(); ++it) {
        const Message m = *it;
        if (!IsFillerRecord(m)) {
            walk.emplace(it.Position(), m);
        }
    }
    return walk;
}

class DamagedPageTest : public ::testing::Test {
protected:
    std::size_t Reported(StoreSeverity severity, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& [s, t] : reporter->Reports()) {
            n += s == severity && t.find(text) != std::string::npos;
        }
        return n;
    }

    // The names of the copies of damaged bytes beside the log, sorted.
    std::vector<std::string> DamageCopies() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".damage-") != std::string::npos) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::shared_ptr<CapturingReporter> reporter = std::make_shared<CapturingReporter>();
};

TEST_F(DamagedPageTest, EveryReaderSkipsItAndReadsTheRecordsAfterItAtTheirIds) {
    const auto path = dir.File("MVR__20240315.log");
    const Written written = WriteLog(path);
    const std::uint64_t page = 10 * kPage;
    ASSERT_LT(page + kPage, written.end);
    const auto whole = ZeroPage(path, written, page);
    ASSERT_GT(whole.size(), kRecords - 100);
    ASSERT_GT(
        std::count_if(whole.begin(), whole.end(), [&](const auto& r) { return r.first > page; }),
        1000);

    {
        DataLog mapped(quillion::read_only, path, reporter);
        EXPECT_EQ(Walk(mapped), whole);
        EXPECT_EQ(mapped.WriteOffset(), written.end);
        ASSERT_EQ(mapped.Damage().size(), 1u);
        EXPECT_LE(mapped.Damage().front().offset, page);
        EXPECT_GE(mapped.Damage().front().end, page + kPage);
    }
    EXPECT_EQ(Reported(StoreSeverity::warning, "damaged stretches hold no readable record"), 1u);
    {
        DataLogStreamReader stream(path, reporter);
        EXPECT_EQ(Walk(stream), whole);
        EXPECT_EQ(Walk(stream), whole);
    }
    EXPECT_EQ(Reported(StoreSeverity::warning, "damaged bytes at offset"), 1u);
    // Readers change nothing.
    EXPECT_FALSE(std::filesystem::exists(path + ".tail-" + std::to_string(page)));
}

TEST_F(DamagedPageTest, TheNextWriterKeepsTheRecordsAfterItAndAppendsAfterTheLast) {
    const auto path = dir.File("MVR__20240315.log");
    const Written written = WriteLog(path);
    const std::uint64_t page = 12 * kPage;
    const auto whole = ZeroPage(path, written, page);
    const auto damaged_bytes = store_test::ReadAll(path);

    std::uint64_t damage_offset = 0;
    {
        DataLog log(path, kSize, reporter);
        ASSERT_EQ(log.Damage().size(), 1u);
        damage_offset = log.Damage().front().offset;
        EXPECT_EQ(log.WriteOffset(), written.end);
        EXPECT_EQ(Walk(log), whole);
        // A new record goes after the last one that was there, never over one.
        EXPECT_EQ(log.Put(Numbered(kRecords)), written.end);
    }
    EXPECT_EQ(Reported(StoreSeverity::error, "damaged stretches"), 1u);
    EXPECT_EQ(Reported(StoreSeverity::warning, "unreadable bytes followed"), 0u);

    // The damaged bytes are kept beside the log, as they were.
    const auto saved = store_test::ReadAll(path + ".damage-" + std::to_string(damage_offset));
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(),
                           damaged_bytes.begin() + static_cast<std::ptrdiff_t>(damage_offset)));

    // Filled: later opens, of either kind, find no damage and the same records.
    auto expected = whole;
    expected.emplace(static_cast<std::uint32_t>(written.end), Numbered(kRecords));
    const auto reports = reporter->Reports().size();
    {
        DataLog again(path, kSize, reporter);
        EXPECT_TRUE(again.Damage().empty());
        EXPECT_EQ(Walk(again), expected);
    }
    DataLog mapped(quillion::read_only, path, reporter);
    EXPECT_EQ(Walk(mapped), expected);
    DataLogStreamReader stream(path, reporter);
    EXPECT_EQ(Walk(stream), expected);
    EXPECT_EQ(reporter->Reports().size(), reports);
}

// Damage right at the start of the log: the first records are gone, the rest are read.
TEST_F(DamagedPageTest, AtTheStartOfTheLogToo) {
    const auto path = dir.File("MVR__20240315.log");
    const Written written = WriteLog(path);
    const auto whole = ZeroPage(path, written, 0);
    DataLog mapped(quillion::read_only, path, reporter);
    EXPECT_EQ(Walk(mapped), whole);
    DataLogStreamReader stream(path, reporter);
    EXPECT_EQ(Walk(stream), whole);
    DataLog log(path, kSize, reporter);
    EXPECT_EQ(log.Put(Numbered(kRecords)), written.end);
}

// The copy holds the log's messages: it is no more open to others than the log itself.
TEST_F(DamagedPageTest, TheCopyTakesTheLogsModeAndOwner) {
    const auto path = dir.File("MVR__20240315.log");
    const Written written = WriteLog(path);
    ZeroPage(path, written, 12 * kPage);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    }
    const mode_t umask_before = ::umask(077);
    std::string copy;
    {
        DataLog log(path, kSize, reporter);
        ASSERT_EQ(log.Damage().size(), 1u);
        copy = path + ".damage-" + std::to_string(log.Damage().front().offset);
    }
    ::umask(umask_before);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
}

// A crash that undid the fill leaves the same damage for the next start, which finds its
// bytes saved already; other bytes at that offset never replace the copy.
TEST_F(DamagedPageTest, BytesSavedOnceAreNotSavedAgain) {
    const auto path = dir.File("MVR__20240315.log");
    const Written written = WriteLog(path);
    ZeroPage(path, written, 12 * kPage);
    const auto damaged = store_test::ReadAll(path);
    std::uint64_t offset = 0;
    {
        DataLog log(path, kSize, reporter);
        ASSERT_EQ(log.Damage().size(), 1u);
        offset = log.Damage().front().offset;
    }
    const std::string copy = "MVR__20240315.log.damage-" + std::to_string(offset);
    ASSERT_EQ(DamageCopies(), std::vector<std::string>{copy});

    store_test::WriteAll(path, damaged);
    {
        DataLog log(path, kSize, reporter);
        EXPECT_EQ(log.Damage().size(), 1u);
        EXPECT_TRUE(log.LeftInPlace().empty());
    }
    EXPECT_EQ(DamageCopies(), std::vector<std::string>{copy});
    EXPECT_EQ(Reported(StoreSeverity::error, "are saved beside the log"), 2u);

    auto other = damaged;
    other[offset + 8] ^= 0x5A;
    store_test::WriteAll(path, other);
    { DataLog log(path, kSize, reporter); }
    EXPECT_EQ(DamageCopies(), (std::vector<std::string>{copy, copy + ".1"}));
    const auto first = store_test::ReadAll(dir.File(copy));
    EXPECT_TRUE(std::equal(first.begin(), first.end(),
                           damaged.begin() + static_cast<std::ptrdiff_t>(offset)));
}

// The log on a file system of its own that is full once the log is written.
class DamageOnAFullDisk : public DamagedPageTest {
protected:
    void SetUp() override {
        // A mount namespace of the test's own, so that the mount never outlives it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
        }
        if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            ::umount2(dir.Path().c_str(), MNT_DETACH);
        }
    }
    // Takes every block left.
    void FillTheDisk() {
        std::ofstream ballast(dir.File("ballast"), std::ios::binary);
        const std::string block(4096, 'b');
        while (ballast.write(block.data(), std::streamsize(block.size())) && ballast.flush()) {
        }
    }

    bool mounted_ = false;
};

// Bytes that cannot be saved are not overwritten: the stretch stays as it is, every walk of
// the writer skips it, the report says it was not saved, and a later start with room saves
// and fills it.
TEST_F(DamageOnAFullDisk, AStretchThatCannotBeSavedIsLeftAsItIsAndSkipped) {
    const auto path = dir.File("MVR__20240315.log");
    const Written written = WriteLog(path);
    const auto whole = ZeroPage(path, written, 12 * kPage);
    const auto damaged = store_test::ReadAll(path);
    FillTheDisk();

    quillion::scan::Hole stretch{};
    {
        DataLog log(path, kSize, reporter);
        ASSERT_EQ(log.Damage().size(), 1u);
        stretch = log.Damage().front();
        EXPECT_EQ(log.LeftInPlace(), log.Damage());
        EXPECT_EQ(Walk(log), whole);
        EXPECT_EQ(log.Put(Numbered(kRecords)), written.end);
    }
    EXPECT_TRUE(DamageCopies().empty()) << "no partial copy is left";
    EXPECT_EQ(Reported(StoreSeverity::error, std::strerror(ENOSPC)), 1u);
    EXPECT_EQ(Reported(StoreSeverity::error, "could not be saved beside the log"), 1u);
    EXPECT_EQ(Reported(StoreSeverity::error, "are saved beside the log"), 0u);
    const auto after = store_test::ReadAll(path);
    const auto from = static_cast<std::ptrdiff_t>(stretch.offset);
    const auto to = static_cast<std::ptrdiff_t>(stretch.end);
    EXPECT_TRUE(std::equal(after.begin() + from, after.begin() + to, damaged.begin() + from));

    std::filesystem::remove(dir.File("ballast"));
    auto expected = whole;
    expected.emplace(static_cast<std::uint32_t>(written.end), Numbered(kRecords));
    {
        DataLog log(path, kSize, reporter);
        EXPECT_TRUE(log.LeftInPlace().empty());
        EXPECT_EQ(Walk(log), expected);
    }
    EXPECT_EQ(Reported(StoreSeverity::error, "are saved beside the log"), 1u);
    const auto saved = store_test::ReadAll(path + ".damage-" + std::to_string(stretch.offset));
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), damaged.begin() + from));
    EXPECT_EQ(saved.size(), stretch.end - stretch.offset);
}

} // namespace
} // namespace damaged_page
