// The record of a connection's gateway ids taken: an id is taken once, one below the highest
// is still new, forgetting what lies above a mark lets it be taken again, and ids spread
// beyond the record's bound give up only the lowest page.
#include "components/trader-gateway/taken_ids.h"

#include <gtest/gtest.h>

namespace mvr::trader {
namespace {

TEST(TakenIdsTest, AnIdIsTakenOnceWhereverItLies) {
    TakenIds ids;
    for (const std::uint32_t id : {5u, 0x80000001u, 3u, TakenIds::kPageIds, 4u})
        EXPECT_TRUE(ids.Take(id)) << id;
    EXPECT_EQ(ids.Highest(), 0x80000001u);
    for (const std::uint32_t id : {5u, 0x80000001u, 3u, TakenIds::kPageIds, 4u}) {
        EXPECT_TRUE(ids.Has(id)) << id;
        EXPECT_FALSE(ids.Take(id)) << id;
    }
    EXPECT_FALSE(ids.Has(6));
    EXPECT_TRUE(ids.Take(2)); // below the highest, never taken
}

TEST(TakenIdsTest, IdsAboveAMarkAreForgotten) {
    TakenIds ids;
    for (const std::uint32_t id : {3u, 10u, 11u, TakenIds::kPageIds + 7, 0x80000001u})
        ids.Take(id);
    ids.ForgetAbove(10);
    EXPECT_EQ(ids.Highest(), 10u);
    EXPECT_TRUE(ids.Has(3));
    EXPECT_TRUE(ids.Has(10));
    for (const std::uint32_t id : {11u, TakenIds::kPageIds + 7, 0x80000001u})
        EXPECT_TRUE(ids.Take(id)) << id;
    ids.ForgetAbove(0);
    EXPECT_EQ(ids.Highest(), 0u);
    EXPECT_TRUE(ids.Take(3));
}

TEST(TakenIdsTest, PastItsBoundTheLowestPageCountsAsTaken) {
    TakenIds ids;
    const auto first = [](std::uint32_t page) { return page * TakenIds::kPageIds; };
    for (std::uint32_t page = 0; page <= TakenIds::kMostPages; ++page)
        ASSERT_TRUE(ids.Take(first(page) + 1));
    EXPECT_TRUE(ids.Has(first(0))); // given up: counts as taken
    EXPECT_FALSE(ids.Take(first(0) + 2));
    EXPECT_FALSE(ids.Has(first(1))); // kept: only what was taken
    EXPECT_TRUE(ids.Take(first(1)));
    EXPECT_EQ(ids.Highest(), first(TakenIds::kMostPages) + 1);
}

} // namespace
} // namespace mvr::trader
