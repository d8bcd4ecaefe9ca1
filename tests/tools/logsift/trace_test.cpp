// Trace log dumps of a file written by the mapped logger (from a save point, across the
// ring's end, and following the writer), their refusals, and the text filter.
#include "quillion/log/trace_logger.h"
#include "tests/tools/logsift/logsift_run.h"
#include "tools/logsift/text_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

namespace tl = quillion::tracelog;
using logsift_test::ReadAll;
using logsift_test::RunLogsift;

// The thread id and the time stamp of each line vary from run to run: "TID" and "[TIME]"
// stand for them.
std::string Normalise(const std::string& dump) {
    // Each line keeps its newline, and lines are rewritten one at a time.
    std::string out;
    std::size_t at = 0;
    while (at < dump.size()) {
        std::size_t end = dump.find('\n', at);
        // A last line with no newline is still taken whole.
        end = end == std::string::npos ? dump.size() : end + 1;
        std::string line = dump.substr(at, end - at);
        // The position of the first non-digit. It is 0 when the line has no leading thread id, and
        // npos when the line is all digits.
        const auto digits = line.find_first_not_of("0123456789");
        const auto open = line.find('[');
        const auto close = line.find("]= ");
        // Only lines that begin with digits and hold a '[' before "]= " are rewritten; every other
        // line is copied as it is.
        if (digits != 0 && digits != std::string::npos && open != std::string::npos &&
            close != std::string::npos && open < close) {
            const auto level = line.find_first_not_of(' ', digits);
            // For example, "1234  INFO[12:00:01.5]= text" becomes "TID INFO[TIME]= text". The
            // level text between the blanks and '[' is kept.
            line = "TID " + line.substr(level, open - level) + "[TIME" + line.substr(close);
        }
        out += line;
        at = end;
    }
    return out;
}

// Only the bracketed time stamps of the filter's messages vary.
std::string NormaliseTimes(const std::string& text) {
    std::string out;
    // Every bracketed span becomes "[TIME]". A '[' with no ']' after it ends the scan, and the
    // rest is copied unchanged.
    for (std::size_t at = 0; at < text.size();) {
        const auto open = text.find('[', at);
        // With no '[', close is npos too, so the remaining text is appended and the loop ends.
        const auto close = open == std::string::npos ? open : text.find(']', open);
        if (close == std::string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, open - at) + "[TIME]";
        at = close + 1;
    }
    return out;
}

tl::FileHeader ReadHeader(const std::string& path) {
    tl::FileHeader header{};
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The header is read from offset 0. If the open or the read fails, the mismatch is reported
    // and a zeroed header is returned.
    EXPECT_EQ(::pread(fd, &header, sizeof header, 0), ssize_t(sizeof header));
    ::close(fd);
    return header;
}

void WriteHeader(const std::string& path, const tl::FileHeader& header) {
    // Without O_CREAT or O_TRUNC, only the header bytes are overwritten and the rest of the ring
    // is kept.
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, &header, sizeof header, 0), ssize_t(sizeof header));
    ::close(fd);
}

void WriteReports(quillion::WideLogger& logger) {
    // An inbound message report of scheduler S1, with FIX fields split by \x01.
    logger.trace(u"Scheduler: S1, Module: InboundLink, Function: NewMessage, Code: (0x0,\"\"), "
                 u"Description: Message: 8=FIX.4.4\x01"
                 u"35=D\x01"
                 u"11=A1\x01");
    // The same kind of report from a second scheduler, SX1.
    logger.trace(u"Scheduler: SX1, Module: InboundLink, Function: NewMessage, Code: (0x0,\"\"), "
                 u"Description: Message: 8=FIX.4.4\x01"
                 u"35=F\x01");
    // A TCPNewReply report; the messages-only filter shows this function's messages with "<="
    // rather than "=>".
    logger.trace(u"Scheduler: S1, Module: KOV5_Trader, Function: TCPNewReply, Code: (0x0,\"\"), "
                 u"Description: Message: 8=FIX.4.4\x01"
                 u"35=8\x01");
    // A report of S1 that is not a message, so only the full-line filter keeps it.
    logger.trace(u"Scheduler: S1, Module: KOV5_Trader, Function: Initialize, Code: (0x0,\"\"), "
                 u"Description: started");
    // A line with no scheduler field.
    logger.trace(u"no scheduler here");
    // One line of 1500 units, passed through a %s format.
    logger.trace(u"%s", std::u16string(1500, u'x'));
}

class TraceLog : public ::testing::Test {
protected:
    // The tests share this one file and change it in turn: the wrap test moves save points 0 and 1
    // without moving them back, and the follow test later starts from save point 0.
    static void SetUpTestSuite() {
        dir_ = new logsift_test::TempDir; // one 1 GiB file for the whole suite
        path_ = dir_->File("trace.log");
        // The logger is destroyed when this function returns, so the file is closed before any
        // test runs logsift on it.
        quillion::MemoryMapLogger logger(path_);
        WriteReports(logger);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static inline logsift_test::TempDir* dir_ = nullptr;
    static inline std::string path_;
};

TEST_F(TraceLog, DumpFromASavePointMatchesItsGoldenFileAndChangesNothing) {
    // The header is compared byte for byte before and after, to show the dump only reads the file.
    const auto before = ReadHeader(path_);
    const auto out = dir_->File("dump.txt");
    const auto result = RunLogsift({"-i", path_, "-lt", "-o", out});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    const auto dump = ReadAll(out);
    logsift_test::ExpectGolden(Normalise(dump), "trace_dump.golden");
    const auto after = ReadHeader(path_);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the dump wrote the header";

    // The same text through the filter, all report lines of S1 and its messages only.
    auto filtered = RunLogsift({"-i", out, "-tx", "-sch", "S1"});
    EXPECT_EQ(filtered.exit_code, 0) << filtered.error;
    logsift_test::ExpectGolden(Normalise(filtered.output), "trace_filter.golden");
    // The messages-only lines start with "[t]" and have no thread id, so NormaliseTimes is used
    // instead of Normalise.
    filtered = RunLogsift({"-i", out, "-tx", "-sch", "S1", "-io"});
    EXPECT_EQ(filtered.exit_code, 0) << filtered.error;
    logsift_test::ExpectGolden(NormaliseTimes(filtered.output), "trace_filter_io.golden");
}

TEST_F(TraceLog, RefusesADamagedSavePointAFileOfAnotherSizeAndAMissingFile) {
    auto header = ReadHeader(path_);
    const auto kept = header.savePoints[5];
    // Offset 12 lies inside the header and outside the ring, so logsift must refuse this save
    // point.
    header.savePoints[5].offset = 12;
    WriteHeader(path_, header);
    auto result = RunLogsift({"-i", path_, "-lt", "-lsp", "5"});
    // The header is restored before anything is checked, so the later tests in the suite get a
    // whole file even if an expectation fails.
    header.savePoints[5] = kept;
    WriteHeader(path_, header);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("Save point 5 holds offset 12, outside the ring"),
              std::string::npos)
        << result.error;

    const auto small = dir_->File("small.log");
    // 4096 zero bytes are refused, and the unchanged size below shows that the file was not grown
    // to a trace log's size.
    logsift_test::WriteAll(small, std::string(4096, '\0'));
    result = RunLogsift({"-i", small, "-lt"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("is not a trace log"), std::string::npos) << result.error;
    EXPECT_EQ(std::filesystem::file_size(small), 4096u);

    const auto missing = dir_->File("missing.log");
    result = RunLogsift({"-i", missing, "-lt"});
    EXPECT_EQ(result.exit_code, 1);
    // The refused run must not create the file it was asked to read.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Another day ended near the end of the ring; today's lines run across it.
TEST_F(TraceLog, DumpAcrossTheEndOfTheRingMatchesItsGoldenFile) {
    auto header = ReadHeader(path_);
    // kFileSize - 40 leaves 40 bytes before the end, so the next line written runs on at the start
    // of the ring.
    header.savePoints[0].offset = static_cast<std::int32_t>(tl::kFileSize - 40);
    header.savePoints[1].offset = header.savePoints[0].offset;
    WriteHeader(path_, header);
    {
        quillion::MemoryMapLogger logger(path_);
        logger.trace(u"first line after the save point, long enough to reach past the end");
        logger.trace(u"second line, at the start of the ring");
    }
    // The dump starts at save point 1, which was set to the same offset as save point 0.
    const auto result = RunLogsift({"-i", path_, "-lt", "-lsp", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    logsift_test::ExpectGolden(Normalise(result.output), "trace_wrap.golden");
}

// The pid of the logsift process whose command line holds `marker`; 0 when none.
pid_t FindLogsift(const std::string& marker) {
    // Process directories under /proc have all-digit names; other entries are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto cmdline = ReadAll((entry.path() / "cmdline").string());
        // cmdline separates the arguments with NUL bytes; blanks make it searchable as one string.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The output path serves as the marker because only the follow run names it.
        if (cmdline.find(LOGSIFT_PROGRAM) == 0 && cmdline.find(marker) != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

TEST_F(TraceLog, FollowCopiesWhatTheWriterAddsUntilStopped) {
    const auto out = dir_->File("follow.txt");
    mvr::process::Result result;
    // -lf keeps logsift running, so it runs on its own thread and ends only when the signal below
    // stops it.
    std::thread follower([&] {
        result = RunLogsift({"-i", path_, "-lt", "-lf", "-lsp", "0", "-o", out});
    });
    // Generous bounds: the machine may be loaded.
    auto wait_for = [&](auto condition) {
        // Up to 600 polls of 50 ms, about 30 s, then one more check whose result is returned.
        for (int i = 0; i < 600 && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    };
    // The output is created once the start position has been read.
    const bool started = wait_for([&] { return std::filesystem::exists(out); });
    {
        quillion::MemoryMapLogger logger(path_);
        logger.trace(u"followed line one");
        logger.trace(u"followed line two");
    }
    const bool copied =
        wait_for([&] { return ReadAll(out).find("followed line two\r\n") != std::string::npos; });
    const pid_t pid = FindLogsift(out);
    if (pid != 0) {
        ::kill(pid, SIGTERM);
    }
    // The thread is joined before any ASSERT can return, since destroying a joinable std::thread
    // ends the program.
    follower.join();
    EXPECT_TRUE(started);
    ASSERT_TRUE(copied) << ReadAll(out);
    logsift_test::ExpectGolden(Normalise(ReadAll(out)), "trace_follow.golden");
    // The run is expected to end by the SIGTERM sent above, not by exiting on its own.
    EXPECT_EQ(result.outcome, mvr::process::Result::Outcome::Signalled);
}

struct FilterRow {
    const char* line;
    const char* scheduler;
    bool messages_only;
    // With a non-null expected text, the filter must return exactly that text.
    const char* expected; // nullptr: dropped
};

// In messages-only mode, "NewMessage" gives "[t]=>" and "TCPNewReply" gives "[t]<=", and each \x01
// becomes '#'. Other functions, other schedulers and lines without brackets are dropped. An empty
// scheduler matches only a blank scheduler field.
const FilterRow kFilterRows[] = {
    {"1 T[t]= Scheduler: S1, Module: M, Function: F, Description: x", "S1", false,
     "1 T[t]= Scheduler: S1, Module: M, Function: F, Description: x"},
    {"1 T[t]= Scheduler: SX1, Module: M", "S.1", false, nullptr}, // literal, not a pattern
    {"1 T[t]= Scheduler: S.1, Module: M", "S.1", false, "1 T[t]= Scheduler: S.1, Module: M"},
    {"1 T[t]= Scheduler: , Module: M", "", false, "1 T[t]= Scheduler: , Module: M"},
    {"1 T[t]= Scheduler: S1, Module: M", "", false, nullptr},
    {"1 T[t]= Scheduler: S1, Module: M, Function: NewMessage, Code: (0x0,\"\"), Description: "
     "Message: 8=FIX\x01"
     "35=D\x01",
     "S1", true, "[t]=>8=FIX#35=D#"},
    {"1 T[t]= Scheduler: S1, Module: M, Function: TCPNewReply, Code: (0x0,\"\"), Description: "
     "Message: 8=FIX\x01",
     "S1", true, "[t]<=8=FIX#"},
    {"1 T[t]= Scheduler: S1, Module: M, Function: Other, Description: Message: 8=FIX", "S1", true,
     nullptr},
    {"1 T[t]= Scheduler: S2, Module: M, Function: NewMessage, Description: Message: 8=FIX", "S1",
     true, nullptr},
    {"no brackets= Scheduler: S1, Function: NewMessage Message: 8=FIX", "S1", true, nullptr},
};

TEST(TextFilter, KeepsTheLinesOfOneSchedulerAndTheirMessages) {
    for (const auto& row : kFilterRows) {
        SCOPED_TRACE(row.line);
        // Returns an empty optional for a dropped line.
        const auto kept = logsift::FilterLine(row.line, row.scheduler, row.messages_only);
        if (row.expected == nullptr) {
            EXPECT_FALSE(kept.has_value()) << *kept;
        } else {
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(*kept, row.expected);
        }
    }
}

TEST(TextFilter, AMissingInputIsAFailure) {
    logsift_test::TempDir dir;
    const auto result = RunLogsift({"-i", dir.File("missing.txt"), "-tx", "-sch", "S1"});
    EXPECT_EQ(result.exit_code, 1);
    // The error text names FilterTextFile and the input it could not open.
    EXPECT_NE(result.error.find("FilterTextFile(Cannot open the input file"), std::string::npos);
}

} // namespace
