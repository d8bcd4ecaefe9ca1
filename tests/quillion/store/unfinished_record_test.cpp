// Records that a writer killed while appending left unfinished (holes), and damage that
// ends a walk early: what each reader makes of them, and what the next writer's open does.
#include "quillion/store/data_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::DataLogStreamReader;
using mvr4::server::IsFillerRecord;
using mvr4::server::version_2_0::Message;
using quillion::StoreSeverity;
using quillion::scan::Hole;
using store_test::CapturingReporter;
using store_test::TempDir;

namespace {

// This is the size limit passed to each writable DataLog. It is far more than the six records plus
// the one appended after the holes are filled.
constexpr std::uint32_t kSize = 64 * 1024;

// A valid frame in text form: a record that a walk must never find inside this payload.
std::string EmbeddedFrame() {
    const std::string payload(30, 'F');
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    // The 30 goes in as four raw bytes in host order, then the '(' mark. This is the same layout
    // the damaging helpers assume when they clear the byte at offset + 4.
    std::memcpy(frame.data(), &length, 4);
    return frame + "(" + payload + ")";
}

// There are six records, in the order Build writes them. Hole cases refer to them by index 0 to 5:
// index 2 carries the embedded frame and index 4 the length whose low byte is zero.
std::vector<Message> Records() {
    return {
        Message('A', 0, "MB" + std::string(300, 'a'), 1, 10, 11),
        Message('A', 1, "TB" + std::string(40, 'b'), 2, 20, 21),
        Message('B', 2, "TX" + std::string(5, 'c') + EmbeddedFrame() + std::string(5, 'c'), 3, 30,
                31),
        Message('@', 0, "RO0004000LOGIN", 4, 40, 41),
        Message('?', 1, std::string(256 - 26, 'e'), 5, 50, 51), // L = 256: a zero low byte
        Message('C', 2, "MC" + std::string(70, 'f'), 6, 60, 61),
    };
}

// The bytes of an undamaged log, each record's offset as Put returned it, and the write offset
// after the last record. Tests damage the bytes in place and write them back.
struct Built {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> offsets;
    std::uint32_t end;
};

// Closing the DataLog at the end of the inner scope puts every byte on disk before ReadAll.
// Removing the file afterwards leaves each case to start from these bytes alone.
Built Build(const std::string& path) {
    // Without this, a log left by an earlier case would be opened and appended to, shifting every
    // offset.
    std::filesystem::remove(path);
    Built built;
    {
        DataLog log(path, kSize);
        for (const auto& m : Records()) {
            built.offsets.push_back(log.Put(m));
        }
        built.end = static_cast<std::uint32_t>(log.WriteOffset());
    }
    built.bytes = store_test::ReadAll(path);
    std::filesystem::remove(path);
    return built;
}

// What a killed writer leaves: its length and part of its payload, no opening mark ...
void LengthOnly(Built& b, std::size_t record) {
    const auto at = b.offsets[record];
    // A record ends where the next begins; the last one ends at the write offset.
    const auto next = record + 1 < b.offsets.size() ? b.offsets[record + 1] : b.end;
    // at + 4 is the opening mark, right after the four length bytes.
    b.bytes[at + 4] = 0;
    // This keeps the first half of the body. For a record spanning 100 bytes, bytes at+5 to at+54
    // stay and at+55 up to next become zero.
    std::fill(b.bytes.begin() + at + 5 + (next - at) / 2, b.bytes.begin() + next, 0);
}
// ... or, killed right after its claim, nothing at all.
void ZerosOnly(Built& b, std::size_t record) {
    const auto at = b.offsets[record];
    const auto next = record + 1 < b.offsets.size() ? b.offsets[record + 1] : b.end;
    // The length goes as well, so nothing at this offset says how long the record was.
    std::fill(b.bytes.begin() + at, b.bytes.begin() + next, 0);
}
// The opening mark alone lost (a payload written whole): still a hole.
void MarkOnly(Built& b, std::size_t record) {
    b.bytes[b.offsets[record] + 4] = 0;
}

struct HoleCase {
    const char* name;
    std::function<void(Built&)> make;
    std::vector<std::size_t> holes; // records left unfinished, each followed by records
};

const std::vector<HoleCase>& HoleCases() {
    // The two-record cases apply both edits in one expression joined by the comma operator. Holes
    // 1 and 2 give a hole followed directly by another.
    static const std::vector<HoleCase> cases = {
        {"length only at offset 0", [](Built& b) { LengthOnly(b, 0); }, {0}},
        {"zeros at offset 0", [](Built& b) { ZerosOnly(b, 0); }, {0}},
        {"length only mid-file", [](Built& b) { LengthOnly(b, 3); }, {3}},
        {"zeros mid-file, next length has a zero low byte", [](Built& b) { ZerosOnly(b, 3); }, {3}},
        {"payload embedding a frame", [](Built& b) { MarkOnly(b, 2); }, {2}},
        {"length, then zeros", [](Built& b) { LengthOnly(b, 1), ZerosOnly(b, 2); }, {1, 2}},
        {"zeros, then length", [](Built& b) { ZerosOnly(b, 1), LengthOnly(b, 2); }, {1, 2}},
        {"two apart", [](Built& b) { LengthOnly(b, 0), ZerosOnly(b, 4); }, {0, 4}},
    };
    return cases;
}

// Each record is paired with its iterator's Position, which must equal the offset Put returned.
// Any store whose iterators offer Position can be walked.
template <class Store> std::vector<std::pair<std::uint32_t, Message>> WalkWithIds(Store& store) {
    std::vector<std::pair<std::uint32_t, Message>> walk;
    for (auto it = store.begin(); it != store.end(); ++it) {
        walk.emplace_back(it.Position(), *it);
    }
    return walk;
}

class UnfinishedRecordTest : public ::testing::Test {
protected:
    TempDir dir;
    // One reporter serves every case of a test, so its reports pile up across cases.
    std::shared_ptr<CapturingReporter> reporter = std::make_shared<CapturingReporter>();
};

TEST_F(UnfinishedRecordTest, EveryReaderCrossesHolesAndTheWriterFillsThem) {
    const auto records = Records();
    for (const auto& c : HoleCases()) {
        // The case's name is added to any failure raised in this iteration.
        SCOPED_TRACE(c.name);
        const auto path = dir.File("holes.log");
        Built built = Build(path);
        c.make(built);
        store_test::WriteAll(path, built.bytes);

        // Readers of the file as the crash left it skip the holes.
        std::vector<std::pair<std::uint32_t, Message>> expected;
        std::vector<Hole> holes;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (std::find(c.holes.begin(), c.holes.end(), i) == c.holes.end()) {
                expected.emplace_back(built.offsets[i], records[i]);
            } else {
                holes.push_back(
                    {built.offsets[i], i + 1 < records.size() ? built.offsets[i + 1] : built.end});
            }
        }
        {
            // Both read-only readers must skip the same holes and change nothing on disk.
            DataLog read_only(quillion::read_only, path, reporter);
            EXPECT_EQ(WalkWithIds(read_only), expected);
            DataLogStreamReader stream(path, reporter);
            EXPECT_EQ(WalkWithIds(stream), expected);
        }

        // The writer fills each hole; every later record keeps its id, new ones come after.
        {
            DataLog log(path, kSize, reporter);
            // The writer's open must keep its write offset after the last record rather than at
            // the first hole, or the records after a hole would be overwritten. ASSERT stops here
            // because the rest relies on these offsets.
            ASSERT_EQ(log.WriteOffset(), built.end);
            EXPECT_EQ(log.Holes().size(), c.holes.size());
            EXPECT_EQ(log.Put(records[0]), built.end);
        }
        // Records follow every hole here, so nothing is cut off and no tail file is made, unlike
        // the torn-tail test below.
        EXPECT_FALSE(std::filesystem::exists(path + ".tail-" + std::to_string(built.end)));
        std::vector<std::pair<std::uint32_t, Message>> filled;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const bool hole = std::find(c.holes.begin(), c.holes.end(), i) != c.holes.end();
            // After the writer's open, each hole reads back as a default Message at the hole's own
            // offset.
            filled.emplace_back(built.offsets[i], hole ? Message() : records[i]);
        }
        filled.emplace_back(built.end, records[0]);
        DataLog log(path, kSize, reporter);
        EXPECT_EQ(WalkWithIds(log), filled);
        DataLog read_only(quillion::read_only, path, reporter);
        EXPECT_EQ(WalkWithIds(read_only), filled);
        EXPECT_TRUE(read_only.Holes().empty());
        DataLogStreamReader stream(path, reporter);
        EXPECT_EQ(WalkWithIds(stream), filled);
        // The fillers counted equal the holes, so no real record is taken for a filler.
        EXPECT_EQ(std::count_if(filled.begin(), filled.end(),
                                [](const auto& e) { return IsFillerRecord(e.second); }),
                  std::ptrdiff_t(c.holes.size()));
        std::filesystem::remove(path);
    }
}

TEST_F(UnfinishedRecordTest, HoleWithNothingAfterItIsATornTail) {
    const auto path = dir.File("tail.log");
    Built built = Build(path);
    // The last two records are left unfinished with nothing valid after them.
    LengthOnly(built, 5);
    ZerosOnly(built, 4);
    store_test::WriteAll(path, built.bytes);
    {
        DataLog read_only(quillion::read_only, path, reporter);
        // Only records 0 to 3 are found, and the unfinished end is not listed as holes.
        EXPECT_EQ(WalkWithIds(read_only).size(), 4u);
        EXPECT_TRUE(read_only.Holes().empty());
    }
    DataLog log(path, kSize, reporter);
    // The writer cuts the log back to where the first unfinished record began.
    EXPECT_EQ(log.WriteOffset(), built.offsets[4]);
    EXPECT_TRUE(log.Holes().empty());
    // The bytes cut off are kept in a file named after the offset where the cut was made.
    EXPECT_TRUE(std::filesystem::exists(path + ".tail-" + std::to_string(built.offsets[4])));
    // The next record reuses the freed offset.
    EXPECT_EQ(log.Put(Records()[0]), built.offsets[4]);
}

TEST_F(UnfinishedRecordTest, FillerTakesTheRecordGivenAtOpen) {
    const auto path = dir.File("filler.log");
    Built built = Build(path);
    LengthOnly(built, 1);
    store_test::WriteAll(path, built.bytes);
    const Message filler('~', 9, "", 0, 0, 0);
    { DataLog log(path, kSize, reporter, filler); }
    DataLog log(quillion::read_only, path, reporter);
    Message m;
    // A nonzero result is taken as the record having been read.
    ASSERT_NE(log.ReadRecord(built.offsets[1], m), 0u);
    EXPECT_EQ(m, filler);
    // IsFillerRecord does not recognize a filler given at open.
    EXPECT_FALSE(IsFillerRecord(m));
}

// A walk crosses damage that records follow and says so, once, with both offsets; a frame
// embedded in the damaged record's text is not taken for the records going on.
TEST_F(UnfinishedRecordTest, DamageWithRecordsAfterItIsReportedOnceByEveryReader) {
    const auto path = dir.File("damaged.log");
    Built built = Build(path);
    // A nonzero byte where the mark belongs is damage, not an unfinished record.
    built.bytes[built.offsets[2] + 4] = '['; // not a hole: a foreign byte
    store_test::WriteAll(path, built.bytes);
    const auto where = std::to_string(built.offsets[2]);
    const auto again = std::to_string(built.offsets[3]);
    // This counts warnings that name both the damaged offset and the offset where records resume.
    const auto reported = [&] {
        std::size_t n = 0;
        for (const auto& [severity, text] : reporter->Reports()) {
            n += severity == StoreSeverity::warning && text.find(where) != std::string::npos &&
                 text.find(again) != std::string::npos;
        }
        return n;
    };
    const auto ids = [](const auto& walk) {
        std::vector<std::uint32_t> out;
        for (const auto& [id, m] : walk) {
            out.push_back(id);
        }
        return out;
    };
    std::vector<std::uint32_t> expected = built.offsets;
    // Only record 2 is lost; record 3 onward is found at its own offset.
    expected.erase(expected.begin() + 2);
    {
        DataLog read_only(quillion::read_only, path, reporter);
        EXPECT_EQ(ids(WalkWithIds(read_only)), expected);
        // A second walk of the same reader adds no report, so the warning comes once per reader,
        // not once per walk.
        EXPECT_EQ(ids(WalkWithIds(read_only)), expected);
        EXPECT_EQ(reported(), 1u);
    }
    {
        DataLogStreamReader stream(path, reporter);
        EXPECT_EQ(ids(WalkWithIds(stream)), expected);
        EXPECT_EQ(ids(WalkWithIds(stream)), expected);
        // The stream reader adds exactly one warning of its own.
        EXPECT_EQ(reported(), 2u);
    }
    // Damage at the very end, with only zeros after it, is the end of the data: no word.
    auto clean = Build(path);
    // Record 5 is the last, so only zeros follow the damage.
    clean.bytes[clean.offsets[5] + 4] = '[';
    store_test::WriteAll(path, clean.bytes);
    const auto before = reporter->Reports().size();
    DataLog read_only(quillion::read_only, path, reporter);
    EXPECT_EQ(WalkWithIds(read_only).size(), 5u);
    DataLogStreamReader stream(path, reporter);
    EXPECT_EQ(WalkWithIds(stream).size(), 5u);
    // No report at all is added by either reader.
    EXPECT_EQ(reporter->Reports().size(), before);
}

} // namespace
