// The trader's pure rules: setting clamps, the heartbeat interval and the FIX texts it reads.
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/session_timing.h"
#include "components/trader-gateway/settings.h"

#include "platform/text/convert.h"

#include <gtest/gtest.h>

namespace mvr::trader {
namespace {

// Values below 100 rise to 100 and values above 500 fall to 500; anything in between is kept.
TEST(Settings, DataLogSizeIsClampedTo100To500) {
    for (const auto& [given, taken] :
         {std::pair<ULONG, ULONG>{0, 100}, {99, 100}, {250, 250}, {500, 500}, {1000, 500}})
        EXPECT_EQ(ClampDataLogSize(given), taken) << given;
}

TEST(Settings, DisconnectionTimeBelowTimeoutBecomesTwiceTimeout) {
    struct Case {
        ULONG given, timeout, taken;
    };
    // A time below the timeout becomes twice the timeout, so 1 with 5000 gives 10000. A zero time
    // stays zero. Twice 0xF0000000 does not fit in 32 bits, so the result saturates at 0xFFFFFFFF.
    for (const Case& c : {Case{1, 5000, 10000}, Case{0, 5000, 0}, Case{7000, 5000, 7000},
                          Case{1, 0xF0000000u, 0xFFFFFFFFu}})
        EXPECT_EQ(AdjustDisconnectionTime(c.given, c.timeout), c.taken) << c.given;
}

TEST(Settings, LogDirectoryTakesSlashesAndGetsItsSeparator) {
    struct Case {
        std::u16string_view given;
        std::optional<std::u16string> taken;
    };
    // A directory of exactly kMaxLogDirectory characters still takes its trailing '/'. One
    // character more is refused with nullopt. An empty directory stays empty and gets no
    // separator.
    const std::u16string longest(kMaxLogDirectory, u'a');
    for (const Case& c :
         {Case{u"/var/log/mvr", u"/var/log/mvr/"}, Case{u"/var/log/mvr/", u"/var/log/mvr/"},
          Case{u"C:\\logs\\trader\\", u"C:/logs/trader/"}, Case{u"logs\\trader", u"logs/trader/"},
          Case{u"", u""}, Case{longest, longest + u"/"}, Case{longest + u"a", std::nullopt}})
        EXPECT_EQ(CompleteLogDirectory(c.given), c.taken) << text::Narrow(c.given);
}

TEST(Heartbeat, AnnouncedAndKeptIntervals) {
    struct Case {
        std::optional<std::uint64_t> client;
        std::uint32_t timeout_ms;
        std::uint32_t announced;
        std::uint64_t kept_seconds;
    };
    for (const Case& c : {
             // In every case here the announced interval stays between 20 and 60 seconds. A
             // missing, zero or small client value yields 20. Large client values and an extreme
             // 40-bit value all settle at 60 without overflow.
             Case{std::nullopt, 1000, 58, 60}, Case{30, 1000, 30, 32}, Case{31, 1000, 29, 31},
             Case{31, 5000, 26, 31}, Case{10, 1000, 20, 22}, Case{0, 1000, 20, 22},
             Case{121, 1000, 119, 121}, Case{200, 5000, 60, 65},
             Case{430, 1000, 60, 62},             // beyond 32 bits of 100 ns
             Case{0xFFFFFFFFFFull, 1000, 60, 62}, // no overflow
         }) {
        const HeartbeatPlan plan = PlanHeartbeat(c.client, c.timeout_ms);
        // For a missing client value, -1 converts to the largest uint64, so the failure message
        // shows that number.
        EXPECT_EQ(plan.announced_seconds, c.announced) << c.client.value_or(-1);
        EXPECT_EQ(plan.kept_ticks, c.kept_seconds * kTicksPerSecond) << c.client.value_or(-1);
    }
}

TEST(FixText, TimeStampsAreTakenOnlyInTheirForm) {
    const auto base = ParseUtcStamp(u"20260315-10:20:30");
    ASSERT_TRUE(base);
    // 123 milliseconds in 100 ns units is 1,230,000.
    EXPECT_EQ(ParseUtcStamp(u"20260315-10:20:30.123"), *base + 1230000);
    // A stamp is refused for a fraction that is not exactly three digits, an impossible month or
    // day, a missing seconds field or a wrong separator.
    for (const char16_t* refused :
         {u"20260315-10:20", u"20261315-10:20:30", u"20260230-10:20:30", u"20260315-10:20:30.12",
          u"20260315 10:20:30", u"not a time", u"", u"20260315-10:20:30.1234"})
        EXPECT_FALSE(ParseUtcStamp(refused)) << text::Narrow(refused);
    // Formatting the parsed value gives back the same text, milliseconds included.
    EXPECT_EQ(UtcStamp(*base + 1230000), u"20260315-10:20:30.123");
}

TEST(FixText, SequenceNumbersReadLikeTheCLibrary) {
    struct Case {
        std::u16string_view text;
        std::int64_t value;
    };
    // Leading spaces are skipped, a sign is read, and reading stops at the first non-digit. No
    // digits gives 0. A digit run too long for the result reads as 1 << 40.
    for (const Case& c :
         {Case{u"42", 42}, Case{u"  7x", 7}, Case{u"-3", -3}, Case{u"+5", 5}, Case{u"abc", 0},
          Case{u"", 0}, Case{u"99999999999999999999999", std::int64_t{1} << 40}})
        EXPECT_EQ(LeadingNumber(c.text), c.value) << text::Narrow(c.text);
}

} // namespace
} // namespace mvr::trader
