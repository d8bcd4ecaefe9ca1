// The writer of SpoolJournal's file on its own: a burst of lines beyond the maximum
// count of its semaphore loses none.
#include "components/configlog/spool_file.h"

#include "platform/text/convert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace mvr::configlog {
namespace {

TEST(SpoolFile, BurstBeyondTheSemaphoreMaximumKeepsEveryLine) {
    std::string pattern = (std::filesystem::temp_directory_path() / "spool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string path = (dir / "burst.log").string();
    {
        std::shared_ptr<SpoolFile> file;
        ASSERT_EQ(SpoolFile::Open(mvr::text::FromUtf8(path), 1, &file), S_OK);
        // A long quiet time: lines must come through the semaphore's wakes alone.
        ASSERT_EQ(file->Start(file, 60000), S_OK);
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(file->Queue("line " + std::to_string(i)));
        EXPECT_TRUE(file->Stop(10000));
        EXPECT_FALSE(file->Queue("after stop"));
        EXPECT_EQ(file->Failure(), S_OK);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << i;
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.substr(line.find(", ") + 2), "line " + std::to_string(i));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size());
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace mvr::configlog
