/*
 * Tests MemoryMapFileStream against the on-disk trace log layout, read back with the
 * trace_log_file helpers. The file is an 88-byte header, holding save points, a lock word and a
 * write counter, followed by a ring of bytes. Writers (open with true) create or reserve the file,
 * shift save points on a new day, clear stale locks, and store the low byte of each UTF-16
 * character, wrapping at the ring end. Readers (open with false) only map and inspect. Files of
 * the wrong size, with an all-zero header or with a save point outside the ring are refused
 * without changes.
 */
#include "quillion/log/memory_map_file_stream.h"

#include "quillion/log/local_time.h"
#include "temp_dir.h"
#include "trace_log_file.h"

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillion {
namespace {

using test::ReadBytes;
using test::ReadHeader;
using test::WriteHeader;
using tracelog::kHeaderSize;
using tracelog::SavePoint;

// Today's local date as tracelog::DateValue encodes it, to compare with the date a writer stamps
// on save point 0.
std::int32_t Today() {
    const auto now = CurrentLocalTime();
    return tracelog::DateValue(now.year, now.month, now.day);
}

// Keeps fixture files small; it is also the only size these files may have to be accepted, since
// the stream refuses a file of another size.
constexpr std::uint64_t kSmallFile = 64 * 1024;

class MappedStream : public ::testing::Test {
protected:
    void SetUp() override { testing::SetTraceLogFileSize(kSmallFile); }
    void TearDown() override { testing::SetTraceLogFileSize(0); }

    test::TempDir dir_;
    std::string path_ = dir_.File("trace.log");
};

// With no size set, a writer creates a 1 GiB file: save point 0 at the ring start with today's
// date, the other points at the ring start with date 0, lock word and counter zero, and the ring
// zero-filled at both its ends.
TEST(MappedStreamFullSize, NewFileIsOneGibibyteWithAFreshHeader) {
    test::TempDir dir;
    const auto path = dir.File("trace.log");
    {
        MemoryMapFileStream stream;
        stream.open(path, true);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 1073741824u);
    const auto header = ReadHeader(path);
    EXPECT_EQ(header.savePoints[0].offset, 88);
    EXPECT_EQ(header.savePoints[0].date, Today());
    for (std::size_t i = 1; i < tracelog::kSavePointCount; ++i) {
        EXPECT_EQ(header.savePoints[i].offset, 88) << i;
        EXPECT_EQ(header.savePoints[i].date, 0) << i;
    }
    EXPECT_EQ(header.lockWord, 0u);
    EXPECT_EQ(header.writeCounter, 0u);
    EXPECT_EQ(ReadBytes(path, 88, 4096), std::string(4096, '\0'));
    EXPECT_EQ(ReadBytes(path, 1073741824u - 4096, 4096), std::string(4096, '\0'));
}

// Each char16_t keeps only its low byte, so U+0391 is stored as 0x91. The second argument caps the
// characters taken: "defgh" with 2 writes "de". The offset ends at 88 + 4 + 2, the counter counts
// two writes, and the next byte stays zero.
TEST_F(MappedStream, WriteStoresLowBytesAndAdvances) {
    MemoryMapFileStream stream;
    stream.open(path_, true);
    stream.write(u"ab\u0391c", INT_MAX);
    stream.write(u"defgh", 2);
    stream.close();
    const auto header = ReadHeader(path_);
    EXPECT_EQ(header.savePoints[0].offset, 88 + 6);
    EXPECT_EQ(header.writeCounter, 2u);
    EXPECT_EQ(header.lockWord, 0u);
    EXPECT_EQ(ReadBytes(path_, 88, 7), std::string("ab\x91"
                                                   "cde\0",
                                                   7));
}

// An empty text moves no bytes but still counts as one write.
TEST_F(MappedStream, TextStartingWithNulOnlyCounts) {
    MemoryMapFileStream stream;
    stream.open(path_, true);
    stream.write(u"", INT_MAX);
    stream.close();
    const auto header = ReadHeader(path_);
    EXPECT_EQ(header.savePoints[0].offset, 88);
    EXPECT_EQ(header.writeCounter, 1u);
}

// After close the stream writes nothing, and a second close does not throw.
TEST_F(MappedStream, WritesAfterCloseAreDropped) {
    MemoryMapFileStream stream;
    stream.open(path_, true);
    stream.close();
    stream.write(u"late", INT_MAX);
    stream.close();
    EXPECT_EQ(ReadHeader(path_).savePoints[0].offset, 88);
}

// With a 16-byte ring, "0123456789" fills offsets 88 to 97. "ABCDEF" takes the last six bytes and
// "GHIJ" continues at 88, so the ring reads "GHIJ456789ABCDEF" and save point 0 ends at 88 + 4.
TEST(MappedStreamWrap, LineReachingTheEndContinuesAtTheRingStart) {
    test::TempDir dir;
    const auto path = dir.File("trace.log");
    testing::SetTraceLogFileSize(kHeaderSize + 16);
    MemoryMapFileStream stream;
    stream.open(path, true);
    stream.write(u"0123456789", INT_MAX);
    stream.write(u"ABCDEFGHIJ", INT_MAX);
    stream.close();
    testing::SetTraceLogFileSize(0);
    const auto header = ReadHeader(path);
    EXPECT_EQ(header.savePoints[0].offset, 88 + 4);
    EXPECT_EQ(ReadBytes(path, 88, 16), "GHIJ456789ABCDEF");
}

// A writer reopening on the same day leaves every save point's offset and date as they were.
TEST_F(MappedStream, ReopenOnTheSameDayKeepsTheSavePoints) {
    {
        MemoryMapFileStream stream;
        stream.open(path_, true);
        stream.write(u"first day", INT_MAX);
    }
    const auto before = ReadHeader(path_);
    {
        MemoryMapFileStream stream;
        stream.open(path_, true);
    }
    const auto after = ReadHeader(path_);
    for (std::size_t i = 0; i < tracelog::kSavePointCount; ++i) {
        EXPECT_EQ(after.savePoints[i].offset, before.savePoints[i].offset) << i;
        EXPECT_EQ(after.savePoints[i].date, before.savePoints[i].date) << i;
    }
}

// With save point 0 dated 20171113, a reopen counts as a new day. Point 0 becomes today at the
// current end (88 + 18, the length of "written on day one"), point 1 takes the old point 0, and
// each point from 2 takes the old value of the point before it. The lock word and the counter are
// reset to zero.
TEST_F(MappedStream, ReopenOnANewDayShiftsTheSavePoints) {
    {
        MemoryMapFileStream stream;
        stream.open(path_, true);
        stream.write(u"written on day one", INT_MAX);
    }
    // Make every point distinct, as if the file had seen ten days.
    auto header = ReadHeader(path_);
    header.savePoints[0].date = 20171113;
    for (std::int32_t i = 1; i < 10; ++i)
        header.savePoints[i] = SavePoint{88 + i, 20171113 - i};
    header.lockWord = 1; // left by a process that ended while writing
    header.writeCounter = 42;
    WriteHeader(path_, header);

    MemoryMapFileStream stream;
    stream.open(path_, true);
    const auto shifted = ReadHeader(path_);
    EXPECT_EQ(shifted.savePoints[0].offset, 88 + 18);
    EXPECT_EQ(shifted.savePoints[0].date, Today());
    EXPECT_EQ(shifted.savePoints[1].offset, 88 + 18);
    EXPECT_EQ(shifted.savePoints[1].date, 20171113);
    for (std::int32_t i = 2; i < 10; ++i) {
        EXPECT_EQ(shifted.savePoints[i].offset, 88 + i - 1) << i;
        EXPECT_EQ(shifted.savePoints[i].date, 20171113 - (i - 1)) << i;
    }
    EXPECT_EQ(shifted.lockWord, 0u);
    EXPECT_EQ(shifted.writeCounter, 0u);
    // The stale lock is gone: writing does not wait.
    stream.write(u"day two", INT_MAX);
    // The write goes at the current end and adds the seven bytes of "day two".
    EXPECT_EQ(stream.savePoint(0).offset, 88 + 18 + 7);
}

// Ids in a lock word that no writer of the file holds any longer.
enum class LeftBy {
    // Id 1.
    olderWriter,
    // The test process's parent, alive but not holding this file.
    liveProcessNotWriting,
    // This process's own id, as if an earlier process with the same id had left it.
    earlierProcessWithOurId,
    // A child that has already exited and been reaped.
    endedProcess,
    // All bits set.
    noProcess
};

// Names follow the enumerator order, so the enum value indexes the array.
void PrintTo(LeftBy left, std::ostream* os) {
    constexpr const char* kNames[] = {"1", "a live process not writing the file", "our own id",
                                      "an ended process", "no process id"};
    *os << kNames[static_cast<int>(left)];
}

std::uint32_t IdLeftBy(LeftBy left) {
    switch (left) {
    case LeftBy::olderWriter:
        return 1;
    case LeftBy::liveProcessNotWriting:
        return static_cast<std::uint32_t>(::getppid());
    case LeftBy::earlierProcessWithOurId:
        return static_cast<std::uint32_t>(::getpid());
    case LeftBy::endedProcess: {
        // The child exits at once and is reaped before its id is returned, so the id names no
        // running child.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return static_cast<std::uint32_t>(child);
    }
    case LeftBy::noProcess:
        return 0xFFFFFFFF;
    }
    return 0;
}

// Runs on the MappedStream fixture's 64 KiB file, once for each LeftBy value.
class MappedStreamLeftLock : public MappedStream, public ::testing::WithParamInterface<LeftBy> {};

// A stale lock must block neither path. An open clears it and still applies the day rule, moving
// the old date to save point 1. A later write clears it again within three seconds and lands at
// the ring start, ending at 88 + 13.
TEST_P(MappedStreamLeftLock, IsTakenOverByAnOpenAndByAWrite) {
    { MemoryMapFileStream().open(path_, true); }
    const std::uint32_t left = IdLeftBy(GetParam());
    auto header = ReadHeader(path_);
    header.lockWord = left; // as a process that ended in the middle of a write leaves it
    header.savePoints[0].date = 20171113; // the day rule runs under the lock
    WriteHeader(path_, header);
    MemoryMapFileStream stream;
    stream.open(path_, true);
    EXPECT_EQ(ReadHeader(path_).lockWord, 0u);
    EXPECT_EQ(ReadHeader(path_).savePoints[1].date, 20171113);

    header = ReadHeader(path_);
    header.lockWord = left;
    WriteHeader(path_, header);
    const auto start = std::chrono::steady_clock::now();
    stream.write(u"still written", INT_MAX);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(ReadHeader(path_).lockWord, 0u);
    EXPECT_EQ(ReadHeader(path_).savePoints[0].offset, 88 + 13);
    EXPECT_EQ(ReadBytes(path_, 88, 13), "still written");
}

INSTANTIATE_TEST_SUITE_P(Ids, MappedStreamLeftLock,
                         ::testing::Values(LeftBy::olderWriter, LeftBy::liveProcessNotWriting,
                                           LeftBy::earlierProcessWithOurId, LeftBy::endedProcess,
                                           LeftBy::noProcess));

// A reader reports the header as it stands: offset 88 + 9 after "some text", the old date and
// counter 5, with ring() starting at the first ring byte. It leaves the file byte-for-byte
// unchanged despite the old date and the set lock word.
TEST_F(MappedStream, ReadersOpenWritesNothing) {
    {
        MemoryMapFileStream stream;
        stream.open(path_, true);
        stream.write(u"some text", INT_MAX);
    }
    auto header = ReadHeader(path_);
    header.savePoints[0].date = 20171113; // an old day: a writer would shift
    header.lockWord = 1;
    header.writeCounter = 5;
    WriteHeader(path_, header);
    const std::string before = test::ReadAll(path_);

    MemoryMapFileStream reader;
    reader.open(path_, false);
    EXPECT_EQ(reader.savePoint(0).offset, 88 + 9);
    EXPECT_EQ(reader.savePoint(0).date, 20171113);
    EXPECT_EQ(reader.writeCounter(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.ring().data()), 9), "some text");
    reader.close();
    EXPECT_EQ(test::ReadAll(path_), before);
}

// tryTakeWriteCount gives false before any write, true once after the writer's write, then false
// again until another write.
TEST_F(MappedStream, ReaderTakesFromTheWriteCounter) {
    MemoryMapFileStream writer;
    writer.open(path_, true);
    MemoryMapFileStream reader;
    reader.open(path_, false);
    EXPECT_FALSE(reader.tryTakeWriteCount());
    writer.write(u"x", INT_MAX);
    EXPECT_TRUE(reader.tryTakeWriteCount());
    EXPECT_FALSE(reader.tryTakeWriteCount());
}

// A reader open throws on a missing path and does not create the file.
TEST_F(MappedStream, ReaderRefusesAMissingFileAndCreatesNone) {
    MemoryMapFileStream reader;
    EXPECT_THROW(reader.open(path_, false), boost::interprocess::interprocess_exception);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// Opened as a writer or as a reader, a 1000-byte file is refused with its size in the message. The
// stream then drops writes, and the content stays as it was.
TEST_F(MappedStream, FileOfAnotherSizeIsRefusedUntouched) {
    const std::string content(1000, 'q');
    { std::ofstream(path_, std::ios::binary) << content; }
    for (const bool dayRule : {true, false}) {
        MemoryMapFileStream stream;
        try {
            stream.open(path_, dayRule);
            ADD_FAILURE() << "opened a file of 1000 bytes";
        } catch (const boost::interprocess::interprocess_exception& e) {
            EXPECT_NE(std::string(e.what()).find("1000 bytes"), std::string::npos) << e.what();
        }
        stream.write(u"dropped", INT_MAX);
    }
    EXPECT_EQ(test::ReadAll(path_), content);
}

// Blocks actually held on disk: a sparse file has fewer than its size.
std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// A file of the stream's size holding only `header`, sparse beyond it.
void MakeSparseFile(const std::string& path, const tracelog::FileHeader& header) {
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kSmallFile);
    WriteHeader(path, header);
}

// A writer leaves both a new file and a sparse one with every block allocated, checked against
// kSmallFile, while a reader leaves the sparse file sparse.
TEST_F(MappedStream, WriterReservesEveryBlockOfANewAndOfASparseFile) {
    {
        MemoryMapFileStream stream;
        stream.open(path_, true);
    }
    EXPECT_GE(AllocatedBytes(path_), kSmallFile);

    const auto sparse = dir_.File("sparse.log");
    MakeSparseFile(sparse, ReadHeader(path_));
    ASSERT_LT(AllocatedBytes(sparse), kSmallFile);
    {
        MemoryMapFileStream reader;
        reader.open(sparse, false); // a reader writes nothing, so reserves nothing
    }
    EXPECT_LT(AllocatedBytes(sparse), kSmallFile);
    MemoryMapFileStream writer;
    writer.open(sparse, true);
    EXPECT_GE(AllocatedBytes(sparse), kSmallFile);
}

// A machine crash can leave a file of the right size whose header never reached the
// disk: writers start it afresh, readers refuse it without writing.
TEST_F(MappedStream, AllZeroHeaderIsSetUpByAWriterAndRefusedByAReader) {
    // The all-zero header puts save point 0 at offset 0, below the ring start, and the reader must
    // refuse it without writing. The writer then starts the file afresh: today's point at 88 and
    // the other points at 88 with date 0.
    MakeSparseFile(path_, tracelog::FileHeader{});
    {
        MemoryMapFileStream reader;
        EXPECT_THROW(reader.open(path_, false), boost::interprocess::interprocess_exception);
    }
    EXPECT_EQ(ReadHeader(path_).savePoints[0].offset, 0);

    MemoryMapFileStream stream;
    stream.open(path_, true);
    stream.write(u"after the crash", INT_MAX);
    stream.close();
    const auto header = ReadHeader(path_);
    EXPECT_EQ(header.savePoints[0].offset, 88 + 15);
    EXPECT_EQ(header.savePoints[0].date, Today());
    for (std::size_t i = 1; i < tracelog::kSavePointCount; ++i) {
        EXPECT_EQ(header.savePoints[i].offset, 88) << i;
        EXPECT_EQ(header.savePoints[i].date, 0) << i;
    }
    EXPECT_EQ(ReadBytes(path_, 88, 15), "after the crash");
}

// One bad save point: which point to change, and the offset written into it.
struct BadOffset {
    std::size_t point;
    std::int32_t offset;
};

// Names the case in test output.
void PrintTo(const BadOffset& c, std::ostream* os) {
    *os << "save point " << c.point << " at " << c.offset;
}

class MappedStreamBadOffset : public MappedStream,
                              public ::testing::WithParamInterface<BadOffset> {};

// Each bad offset is refused by writer and reader alike, even with the lock word set, and the file
// stays byte-for-byte the same.
TEST_P(MappedStreamBadOffset, IsRefusedWithoutWriting) {
    {
        MemoryMapFileStream stream;
        stream.open(path_, true);
    }
    auto header = ReadHeader(path_);
    header.savePoints[GetParam().point].offset = GetParam().offset;
    header.lockWord = 1;
    WriteHeader(path_, header);
    const std::string before = test::ReadAll(path_);
    for (const bool dayRule : {true, false}) {
        MemoryMapFileStream stream;
        EXPECT_THROW(stream.open(path_, dayRule), boost::interprocess::interprocess_exception);
        stream.write(u"dropped", INT_MAX);
    }
    EXPECT_EQ(test::ReadAll(path_), before);
}

// 87 is one below the ring start, and 0 and -5 are lower still. kSmallFile is one past the last
// ring byte, and 1 << 30 is far past the end. 12 in point 4 shows that points other than 0 are
// checked too.
INSTANTIATE_TEST_SUITE_P(Offsets, MappedStreamBadOffset,
                         ::testing::Values(BadOffset{0, 87}, BadOffset{0, 0},
                                           BadOffset{0, static_cast<std::int32_t>(kSmallFile)},
                                           BadOffset{0, -5}, BadOffset{9, 1 << 30},
                                           BadOffset{4, 12}));

} // namespace
} // namespace quillion
