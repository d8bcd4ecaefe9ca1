/*
 * Checks CompleteStatement against a table of statement formats. Each %d or %u takes the next of
 * the given sizes and %% becomes %. Any other directive, a width, a trailing lone %, or a
 * placeholder with no size left yields a StatementError, as does a completed text longer than 511
 * characters.
 */
#include "components/trader-db/statement_text.h"

#include <gtest/gtest.h>

namespace mvr::dbtrader {
namespace {

struct Case {
    const char* format;
    // Sizes beyond the number of placeholders are ignored, as the first row shows with three sizes
    // and no placeholder.
    std::initializer_list<int> sizes;
    const char* completed; // null: refused
};

const Case kCases[] = {
    {"SELECT * FROM get_messages($1)", {128, 4000, 256}, "SELECT * FROM get_messages($1)"},
    {"SELECT get($1) /* %d %u %d */", {128, 4000, 256}, "SELECT get($1) /* 128 4000 256 */"},
    {"SELECT 100%% FROM t", {128}, "SELECT 100% FROM t"},
    {"SELECT %d", {128}, "SELECT 128"},
    {"SELECT %d %d", {128}, nullptr}, // more placeholders than sizes
    {"SELECT '%s'", {128}, nullptr},  // never anything but a size
    {"SELECT %x", {128}, nullptr},
    {"SELECT %5d", {128}, nullptr},
    {"SELECT 1 %", {128}, nullptr},
};

TEST(StatementText, CompletesSizesAndRefusesEverythingElse) {
    for (const auto& c : kCases) {
        const auto out = CompleteStatement(c.format, c.sizes);
        if (c.completed) {
            ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.format;
            EXPECT_EQ(std::get<std::string>(out), c.completed);
        } else {
            EXPECT_TRUE(std::holds_alternative<StatementError>(out)) << c.format;
        }
    }
}

// 508 x's plus the three digits of 128 make 511 characters and pass; 509 x's make 512 and are
// refused.
TEST(StatementText, RefusesACompletedTextOver511Characters) {
    EXPECT_TRUE(std::holds_alternative<std::string>(
        CompleteStatement(std::string(508, 'x') + "%d", {128})));
    EXPECT_TRUE(std::holds_alternative<StatementError>(
        CompleteStatement(std::string(509, 'x') + "%d", {128})));
}

} // namespace
} // namespace mvr::dbtrader
