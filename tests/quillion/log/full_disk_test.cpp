// The trace log on a file system too small for it: a writer is refused at open, never
// killed by SIGBUS when a line later lands on a block the disk cannot supply.
#include "quillion/log/memory_map_file_stream.h"

#include "temp_dir.h"
#include "trace_log_file.h"

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace quillion {
namespace {

constexpr std::uint64_t kFileSystemBytes = 1 << 20;
constexpr std::uint64_t kTooLarge = 4 * kFileSystemBytes;
constexpr std::uint64_t kFits = kFileSystemBytes / 2;

class SmallFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        // A mount namespace of the test's own, so that the mount never outlives it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
        const std::string options = "size=" + std::to_string(kFileSystemBytes);
        if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        testing::SetTraceLogFileSize(0);
        if (mounted_)
            ::umount2(dir_.Path().c_str(), MNT_DETACH);
    }

    // Opens as a writer; the refusal's text, or empty when it opened.
    static std::string OpenRefusal(MemoryMapFileStream& stream, const std::string& path) {
        try {
            stream.open(path, true);
            return {};
        } catch (const boost::interprocess::interprocess_exception& e) {
            return e.what();
        }
    }

    test::TempDir dir_;
    std::string path_ = dir_.File("trace.log");
    bool mounted_ = false;
};

TEST_F(SmallFileSystem, NewFileThatDoesNotFitIsRefusedAndLeavesNothing) {
    testing::SetTraceLogFileSize(kTooLarge);
    MemoryMapFileStream stream;
    const std::string refusal = OpenRefusal(stream, path_);
    EXPECT_NE(refusal.find(std::strerror(ENOSPC)), std::string::npos) << refusal;
    stream.write(u"dropped", INT_MAX);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(SmallFileSystem, SparseFileThatDoesNotFitIsRefusedToWritersOnly) {
    testing::SetTraceLogFileSize(kTooLarge);
    tracelog::FileHeader header{};
    for (auto& point : header.savePoints)
        point = tracelog::SavePoint{static_cast<std::int32_t>(tracelog::kHeaderSize), 0};
    { std::ofstream(path_, std::ios::binary); }
    std::filesystem::resize_file(path_, kTooLarge);
    test::WriteHeader(path_, header);

    MemoryMapFileStream writer;
    const std::string refusal = OpenRefusal(writer, path_);
    EXPECT_NE(refusal.find(std::strerror(ENOSPC)), std::string::npos) << refusal;
    // Had the open been let through, this would fill the disk and end in SIGBUS.
    const std::u16string line(4096, u'x');
    for (std::uint64_t written = 0; written < kTooLarge; written += line.size())
        writer.write(line.c_str(), INT_MAX);

    MemoryMapFileStream reader;
    EXPECT_NO_THROW(reader.open(path_, false));
}

TEST_F(SmallFileSystem, FileThatFitsIsWrittenAndReopenedOnAFullDisk) {
    testing::SetTraceLogFileSize(kFits);
    const std::u16string line = std::u16string(1000, u'x') + u"\r\n";
    {
        MemoryMapFileStream stream;
        ASSERT_EQ(OpenRefusal(stream, path_), "");
        for (std::uint64_t written = 0; written < 2 * kFits; written += line.size())
            stream.write(line.c_str(), INT_MAX);
    }
    // Fill what is left; the blocks of the log are its own already.
    {
        std::ofstream filler(dir_.File("filler"), std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()))
            ;
    }
    MemoryMapFileStream stream;
    ASSERT_EQ(OpenRefusal(stream, path_), "");
    const auto before = stream.savePoint(0).offset;
    stream.write(line.c_str(), INT_MAX);
    EXPECT_NE(stream.savePoint(0).offset, before);
}

} // namespace
} // namespace quillion
