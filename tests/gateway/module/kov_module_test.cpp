// CKOVModule against a real event-log file: which entries each report writes, its text,
// and which reports reach the administrators' notice.
#include "gateway/module/kov_module.h"
#include "gateway/module/report_text.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mvr4 {
namespace {

// ComposeReport writes the thread id right-aligned in eight places inside brackets, then
// HH:MM:SS-mmm, a space and the message. For example, 1234 at 9:05:03.042 gives "[    1234]
// 09:05:03-042 X=7".
TEST(ReportTextTest, PrefixHasThreadIdAndTime) {
    quillion::LocalTime t;
    t.hour = 9;
    t.minute = 5;
    t.second = 3;
    t.millisecond = 42;
    EXPECT_EQ(mvr::kov::ComposeReport(1234, t, u"X=7"), u"[    1234] 09:05:03-042 X=7");
    // A nine-digit id widens the field instead of being cut. That gives 1 + 9 + 1 + 1 + 12 + 1 =
    // 25 characters for an empty message, against 24 with an eight-place id.
    EXPECT_EQ(mvr::kov::ComposeReport(123456789, t, u"").size(), 25u);
}

// Client texts inside a report: one line whatever they hold, and a bounded size.
TEST(ReportTextTest, ClientTextIsEscapedAndCapped) {
    // substr(24) skips the 24-character prefix that a short id and this zeroed time produce.
    const quillion::LocalTime t{};
    // CR, LF and DEL become \x escapes with two uppercase hex digits, so a client cannot start a
    // forged line in the report.
    EXPECT_EQ(mvr::kov::ComposeReport(1, t, u"MB\r\nforged\x7f").substr(24),
              u"MB\\x0D\\x0Aforged\\x7F");
    const std::u16string long_message(100000, u'z');
    const std::u16string text = mvr::kov::ComposeReport(1, t, long_message);
    // The message is cut to kMaxReportMessage characters, and kCutMark is added after it.
    EXPECT_EQ(text.size(), 24 + mvr::kov::kMaxReportMessage + mvr::kov::kCutMark.size());
    EXPECT_TRUE(text.ends_with(mvr::kov::kCutMark));
}

// One call of the notifier hook, with the code and the text it received.
struct Notice {
    HRESULT hr;
    std::u16string text;
};

class KovModuleTest : public ::testing::Test {
protected:
    // The hook copies each notice and answers with notifier_result_, which a test can change to
    // see the module pass that answer back.
    void SetUp() override {
        dir_ = temp_.Path();
        module_.SetNotifier([this](HRESULT hr, BSTR text) {
            notices_.push_back({hr, std::u16string(mvr::BstrView(text))});
            return notifier_result_;
        });
    }
    // The event-log environment variable is removed after each test, so no later test inherits
    // this test's log location.
    void TearDown() override { ::unsetenv("MVR_EVENT_LOG"); }
    // The entries are read from events.log in this test's own temporary directory.
    std::vector<mvr::eventlog::Entry> Entries() const {
        return mvr::eventlog::ReadEntries((dir_ / "events.log").string());
    }

    // Declared before module_, so the temporary registry and event log exist when the module is
    // built and outlive it on destruction.
    mvr::test::TempDir temp_{"kovmodule", mvr::test::TempEnv::RegistryAndEventLog};
    std::filesystem::path dir_;
    // The name given here is the source written on every entry.
    CKOVModule module_{u"KOV_Test"};
    std::vector<Notice> notices_;
    HRESULT notifier_result_ = S_OK;
};

// The pattern matches a bracketed, space-padded number, a time like 09:05:03-042, then X=7.
constexpr const char* kPrefixed = R"(\[ *[0-9]+\] [0-9]{2}:[0-9]{2}:[0-9]{2}-[0-9]{3} X=7)";

// Before Initialize, Error still returns its code and notifies, but the event log stays empty.
TEST_F(KovModuleTest, BeforeInitializeReportsReachTheTraceLogOnly) {
    EXPECT_EQ(module_.Error(MakeHresult(0x8004250D), u"X=%d", 7), MakeHresult(0x8004250D));
    EXPECT_TRUE(Entries().empty());
    ASSERT_EQ(notices_.size(), 1u); // the notice does not need the event source
}

TEST_F(KovModuleTest, ErrorAndWarningWriteEntriesAndNotify) {
    ASSERT_EQ(module_.Initialize(), S_OK);
    // Error and Warning each return the code they were given, so a caller can write "return
    // Error(...)".
    EXPECT_EQ(module_.Error(MakeHresult(0x8004250D), u"X=%d", 7), MakeHresult(0x8004250D));
    EXPECT_EQ(module_.Warning(MakeHresult(0x80042515), u"X=%S", "7"), MakeHresult(0x80042515));
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "KOV_Test");
    EXPECT_EQ(entries[0].event_id, KOV_EVENT_ERROR);
    EXPECT_EQ(entries[0].type, "ERROR");
    EXPECT_THAT(entries[0].text, ::testing::MatchesRegex(kPrefixed));
    EXPECT_EQ(entries[1].event_id, KOV_EVENT_WARNING);
    EXPECT_EQ(entries[1].type, "WARNING");
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[0].hr, MakeHresult(0x8004250D));
    // The notice carries the same prefixed text as the entry. Dropping 24 characters leaves the
    // formatted message.
    EXPECT_EQ(notices_[0].text.substr(24), u"X=7");
}

// Entry and notice counts build up over the cases. S_OK writes nothing. The positive 1352 writes
// one entry and no notice. A failing code writes a second entry and a notice, and returns the
// notifier's answer instead of its own code.
TEST_F(KovModuleTest, ReportMessageBySignOfTheCode) {
    ASSERT_EQ(module_.Initialize(), S_OK);
    notifier_result_ = MakeHresult(0x80042514);
    struct Case {
        HRESULT hr;
        HRESULT result;
        std::size_t entries;
        std::size_t notices;
    };
    for (const Case c : {Case{S_OK, S_OK, 0, 0}, Case{1352, S_OK, 1, 0},
                         Case{MakeHresult(0x80042503), MakeHresult(0x80042514), 2, 1}}) {
        const mvr::Bstr text(u"as given");
        EXPECT_EQ(module_.ReportMessage(c.hr, text.Get()), c.result);
        EXPECT_EQ(Entries().size(), c.entries);
        EXPECT_EQ(notices_.size(), c.notices);
    }
    const auto entries = Entries();
    EXPECT_EQ(entries[0].type, "WARNING");
    // ReportMessage writes the caller's text as it is, without the thread-and-time prefix.
    EXPECT_EQ(entries[0].text, "as given"); // no prefix
    EXPECT_EQ(entries[1].type, "ERROR");
}

// After SuppressNotifications, Error, Warning and ReportMessage still write their three entries,
// but the hook is not called.
TEST_F(KovModuleTest, SuppressedNoticesStillReachTheEventLog) {
    ASSERT_EQ(module_.Initialize(), S_OK);
    module_.SuppressNotifications();
    module_.Error(E_FAIL, u"X=%d", 7);
    module_.Warning(E_FAIL, u"X=%d", 7);
    const mvr::Bstr text(u"gone");
    // With notices suppressed, ReportMessage answers S_OK even for a failing code.
    EXPECT_EQ(module_.ReportMessage(E_FAIL, text.Get()), S_OK);
    EXPECT_EQ(Entries().size(), 3u);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(KovModuleTest, LogEventUsesTheTypeOfItsIdAndNeverNotifies) {
    ASSERT_EQ(module_.Initialize(), S_OK);
    struct Case {
        DWORD id;
        const char* type;
    };
    const Case cases[] = {{KOV_EVENT_SUCCESS, "SUCCESS"},
                          {KOV_EVENT_INFORMATION, "INFORMATION"},
                          {KOV_EVENT_WARNING, "WARNING"},
                          {KOV_EVENT_ERROR, "ERROR"}};
    for (const Case& c : cases)
        module_.LogEvent(c.id, u"X=%d", 7);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    // The entries come back in the order of the LogEvent calls, so index i pairs with cases[i].
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].event_id, cases[i].id);
        EXPECT_EQ(entries[i].type, cases[i].type);
        EXPECT_THAT(entries[i].text, ::testing::MatchesRegex(kPrefixed));
    }
    EXPECT_TRUE(notices_.empty());
}

// No notifier is set on this module, so ReportMessage answers S_OK for a failing code. Its two
// entries land in the fixture's shared events.log.
TEST_F(KovModuleTest, WithoutAHookNothingIsNotified) {
    CKOVModule plain(u"KOV_Plain");
    ASSERT_EQ(plain.Initialize(), S_OK);
    EXPECT_EQ(plain.Error(E_FAIL, u"X=%d", 7), E_FAIL);
    const mvr::Bstr text(u"t");
    EXPECT_EQ(plain.ReportMessage(E_FAIL, text.Get()), S_OK);
    EXPECT_EQ(Entries().size(), 2u);
}

} // namespace
} // namespace mvr4
