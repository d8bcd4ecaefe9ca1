/*
 * Checks CachedFileStream, which is built with a page count and writes each UTF-16 unit as its low
 * byte into a file it appends to, across page ends and around its pages, dropping writes after
 * stop. CachedFileLogger is checked on top of it: its lines end in CR CR LF on disk, and lines
 * stay whole when several threads log at once.
 */
#include "quillion/log/cached_file_stream.h"

#include "line_check.h"
#include "quillion/log/trace_logger.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace quillion {
namespace {

using test::ReadAll;

std::u16string Repeat(char16_t c, std::size_t n) {
    return std::u16string(n, c);
}

class CachedFile : public ::testing::Test {
protected:
    test::TempDir dir_;
    std::string path_ = dir_.File("cached.log");
};

TEST_F(CachedFile, LineAcrossAPageEndContinuesOnTheNextPage) {
    CachedFileStream stream(4);
    stream.open(path_);
    // INT_MAX as the count takes the whole NUL-terminated string.
    stream.write(Repeat(u'a', 4000).c_str(), INT_MAX);
    stream.write(Repeat(u'b', 200).c_str(), INT_MAX); // crosses the end of page 0
    // U+0391 is written as its low byte 0x91.
    stream.write(u"\u0391tail", INT_MAX);
    stream.stop();
    EXPECT_EQ(ReadAll(path_), std::string(4000, 'a') + std::string(200, 'b') + "\x91tail");
}

TEST_F(CachedFile, RingWrapsToPageZeroOnceItIsWritten) {
    constexpr std::size_t kPages = 2;
    std::string expected;
    {
        // The block ends without stop, so the final ReadAll shows that the destructor writes out
        // what is left.
        CachedFileStream stream(kPages);
        stream.open(path_);
        for (int i = 0; i < 40; ++i) { // 40 x 1000 bytes pass the two pages many times
            const std::u16string line = Repeat(static_cast<char16_t>(u'A' + i % 26), 1000);
            stream.write(line.c_str(), INT_MAX);
            expected += std::string(1000, static_cast<char>('A' + i % 26));
        }
    }
    EXPECT_EQ(ReadAll(path_), expected);
}

TEST_F(CachedFile, CountLimitsTheUnitsTaken) {
    CachedFileStream stream(1);
    stream.open(path_);
    stream.write(u"abcdef", 3);
    stream.stop();
    EXPECT_EQ(ReadAll(path_), "abc");
}

TEST_F(CachedFile, WritesAfterStopAreDropped) {
    CachedFileStream stream(2);
    stream.open(path_);
    stream.write(u"kept", INT_MAX);
    stream.stop();
    // stop has already run, so this write leaves the file as it was.
    stream.write(u"dropped", INT_MAX);
    EXPECT_EQ(ReadAll(path_), "kept");
}

TEST_F(CachedFile, AppendsToAnExistingFile) {
    { std::ofstream(path_, std::ios::binary) << "before|"; }
    // open appends instead of truncating, so the bytes already there stay in front.
    CachedFileStream stream(2);
    stream.open(path_);
    stream.write(u"after", INT_MAX);
    stream.stop();
    EXPECT_EQ(ReadAll(path_), "before|after");
}

TEST_F(CachedFile, UnopenableFileThrows) {
    CachedFileStream stream(1);
    try {
        // The directories on this path do not exist, so open throws std::runtime_error with this
        // message.
        stream.open(dir_.File("missing/dir/x.log"));
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open log file.");
    }
}

TEST_F(CachedFile, LoggerLinesEndInCrCrLfOnDisk) {
    {
        CachedFileLogger logger(path_);
        logger.error(u"one");
        logger.trace(u"two");
    }
    const std::string text = ReadAll(path_);
    // Each line is a 48-byte header, the three letters of its message and CR CR LF: 54 bytes, so
    // two lines make 108.
    ASSERT_EQ(text.size(), 2 * (48 + 3 + 3));
    EXPECT_EQ(text.substr(48, 6), "one\r\r\n");
    // The first 51 bytes must carry the error label, and the text after the header must be "one".
    EXPECT_EQ(test::LineText(text.substr(0, 51), "<ERROR>  :"), "one");
    EXPECT_EQ(text.substr(54 + 48), "two\r\r\n");
}

TEST_F(CachedFile, ThreadsWriteOnlyWholeLines) {
    constexpr int kThreads = 6;
    constexpr int kLines = 2000;
    {
        CachedFileLogger logger(path_);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLines; ++i)
                    logger.trace(u"T%d L%d", t, i);
            });
        for (auto& thread : threads)
            thread.join();
    }
    const std::string text = ReadAll(path_);
    // Splits the file at each CR CR LF; every piece must parse as a whole trace line, so a line
    // cut apart or mixed with another thread's fails.
    std::size_t start = 0;
    std::map<int, int> next;
    int count = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\r\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        const auto body = test::LineText(line, "<TRACE>  :");
        ASSERT_TRUE(body) << line;
        int thread = -1, index = -1;
        ASSERT_EQ(std::sscanf(body->c_str(), "T%d L%d", &thread, &index), 2) << line;
        // next holds, for each thread, the index its next line must carry, starting from 0, so
        // each thread's lines must keep their order.
        EXPECT_EQ(index, next[thread]++);
        ++count;
        start = end + 3;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

} // namespace
} // namespace quillion
