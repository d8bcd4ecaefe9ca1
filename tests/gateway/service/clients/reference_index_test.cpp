// Where a broker's query of today's log after an id starts: the index of the highest
// selectable reference at its checkpoints, built as the log grows.
#include "gateway/service/clients/reference_index.h"
#include "tests/gateway/service/clients/stored_records.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvr4::server::test {
namespace {

// The member's orders carry the gateway's own numbers, which run far below the exchange's:
// they must not count. With a checkpoint every two records.
constexpr StoredRecord kIndexedLog[] = {
    {'A', 0, "MB order", 1},   {'A', 0, "TB reply", 10}, {'A', 0, "MB order", 2},
    {'?', 0, "CA status", 11}, {'B', 1, "TB reply", 5},  {'B', 0, "TB reply", 12},
    {'A', 0, "MB order", 3},   {'A', 0, "TB reply", 13},
};
constexpr std::uint32_t kIndexStride = 2;
constexpr std::size_t kNoRecordRead = std::size(kIndexedLog);

struct StartCase {
    std::uint8_t connection;
    std::uint32_t after;
    std::size_t first_read; // the record a query reads first; kNoRecordRead for none
};

// Every record after the first read has a reference above `after` or is not selectable:
// the query misses nothing, and reads from the last checkpoint that lets it.
constexpr StartCase kStartCases[] = {
    {0, 0, 0},
    {0, 9, 0},
    {0, 10, 2},
    {0, 11, 4},
    {0, 12, 6},
    {0, 13, kNoRecordRead},
    {0, 1000, kNoRecordRead},
    {1, 4, 4},
    {1, 5, kNoRecordRead},
    {2, 0, kNoRecordRead},
};

class ReferenceIndexTest : public ::testing::Test {
protected:
    ReferenceIndexTest() : log_(dir_.Path().string() + "/MVR__20261213.log", 1 << 20) {}

    void Put(std::size_t from, std::size_t to) {
        const auto offsets = Store(log_, std::span(kIndexedLog).subspan(from, to - from));
        offsets_.insert(offsets_.end(), offsets.begin(), offsets.end());
    }
    void Check(const ReferenceIndex& index) const {
        for (const StartCase& c : kStartCases) {
            SCOPED_TRACE("connection " + std::to_string(c.connection) + " after " +
                         std::to_string(c.after));
            const std::uint32_t first =
                ReferenceIndex::After(log_, index.SkipThrough(c.connection, c.after)).Position();
            EXPECT_EQ(first,
                      c.first_read == kNoRecordRead ? DataLog::npos : offsets_[c.first_read]);
        }
    }

    mvr::test::TempDir dir_{"mvr-index"};
    DataLog log_;
    std::vector<std::uint32_t> offsets_;
};

TEST_F(ReferenceIndexTest, AQueryStartsAtTheLastCheckpointThatMissesNothing) {
    Put(0, kNoRecordRead);
    ReferenceIndex index(kIndexStride);
    index.Extend(log_);
    Check(index);
}

TEST_F(ReferenceIndexTest, GrowingWithTheLogGivesTheSameStarts) {
    ReferenceIndex index(kIndexStride);
    index.Extend(log_); // nothing yet
    Put(0, 3);
    index.Extend(log_);
    Put(3, 5);
    index.Extend(log_);
    index.Extend(log_);
    Put(5, kNoRecordRead);
    index.Extend(log_);
    Check(index);
}

} // namespace
} // namespace mvr4::server::test
