// The gateway's settings as read from a real registry file: the once-per-process values and
// their clamps, and the per-start checks of sections, Active, BackupServerMode and Serial.
#include "gateway/service/service_config.h"
#include "interfaces/gateway_errors.h"
#include "platform/text/convert.h"
#include "service_registry.h"

#include <gtest/gtest.h>

namespace mvr4::server {
namespace {

using service_test::ServiceRegistry;

// Each test gets its own temporary directory, with a registry and event log behind it, and a
// ServiceRegistry written into that directory.
class ServiceConfigTest : public ::testing::Test {
protected:
    mvr::test::TempDir dir_{"svcconfig", mvr::test::TempEnv::RegistryAndEventLog};
    ServiceRegistry registry_{dir_};
};

// stored left empty writes nothing; as_text writes the number as a decimal string instead of a
// DWORD.
struct ClampCase {
    const char* name;
    DwordRule rule;
    std::optional<DWORD> stored; // none: missing
    bool as_text;                // stored as REG_SZ
    DWORD expected;
};

// The DataLogSize rows show a range of 100 to 500 with 100 for a missing or text value, for
// example 50 becomes 100 and 600 becomes 500. The severity rows show a range of 1 to 4 with 3 as
// the default, for example 0 becomes 1 and 9 becomes 4.
constexpr ClampCase kClamps[] = {
    {"DataLogSizeBelow", kDataLogSizeRule, 50, false, 100},
    {"DataLogSizeAbove", kDataLogSizeRule, 600, false, 500},
    {"DataLogSizeInside", kDataLogSizeRule, 200, false, 200},
    {"DataLogSizeAsText", kDataLogSizeRule, 200, true, 100},
    {"DataLogSizeMissing", kDataLogSizeRule, std::nullopt, false, 100},
    {"SeverityZero", kTraceSeverityRule, 0, false, 1},
    {"SeverityOne", kTraceSeverityRule, 1, false, 1},
    {"SeverityThree", kTraceSeverityRule, 3, false, 3},
    {"SeverityNine", kTraceSeverityRule, 9, false, 4},
    {"SeverityMissing", kTraceSeverityRule, std::nullopt, false, 3},
};

class ClampTest : public ServiceConfigTest, public ::testing::WithParamInterface<ClampCase> {};

// Writes the value under the rule's own name, then reads it back through ClampedDword with the
// same rule.
TEST_P(ClampTest, Clamps) {
    const ClampCase& c = GetParam();
    if (c.stored && c.as_text)
        registry_.SetString(c.rule.name, mvr::text::FromUtf8(std::to_string(*c.stored)));
    else if (c.stored)
        registry_.SetDword(c.rule.name, *c.stored);
    EXPECT_EQ(ClampedDword(registry_.Root(), c.rule), c.expected);
}

// The name generator uses the row's name, so each row appears as its own test.
INSTANTIATE_TEST_SUITE_P(Table, ClampTest, ::testing::ValuesIn(kClamps),
                         [](const auto& info) { return std::string(info.param.name); });

// A trailing '/' is added only when it is missing, and an empty directory stays empty.
// ReadProcessSettings returns no error in all three cases.
TEST_F(ServiceConfigTest, LogDirectoryGetsItsSeparator) {
    struct {
        std::u16string stored;
        std::string expected;
    } cases[] = {
        {u"/var/log/mvr", "/var/log/mvr/"}, {u"/var/log/mvr/", "/var/log/mvr/"}, {u"", ""}};
    for (const auto& c : cases) {
        registry_.SetString(u"LogDirectory", c.stored);
        ProcessSettings settings;
        EXPECT_FALSE(ReadProcessSettings(registry_.Root(), settings));
        EXPECT_EQ(settings.log_directory, c.expected);
    }
}

// Three unreadable forms: a string one character over kMaxLogDirectoryChars, which gives
// ERROR_MORE_DATA; a DWORD where a string is expected; and no value at all, whose text names the
// value and carries the code.
TEST_F(ServiceConfigTest, UnreadableLogDirectoryIsAnError) {
    ProcessSettings settings;
    registry_.SetString(u"LogDirectory", std::u16string(kMaxLogDirectoryChars + 1, u'd'));
    auto error = ReadProcessSettings(registry_.Root(), settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->hr, HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    registry_.SetDword(u"LogDirectory", 7);
    EXPECT_TRUE(ReadProcessSettings(registry_.Root(), settings));
    registry_.Delete(u"LogDirectory");
    error = ReadProcessSettings(registry_.Root(), settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, u"KOV_ServiceModule::Init(): Registry value <LogDirectory> missing "
                           u"error <0x80070002>");
}

// With no flag written the choice is debugger_output. A flag of 1000 gives none. A flag of 1
// together with a path gives memory_map, and the path is kept as UTF-8.
TEST_F(ServiceConfigTest, TraceLogChoice) {
    ProcessSettings settings;
    ASSERT_FALSE(ReadProcessSettings(registry_.Root(), settings));
    EXPECT_EQ(settings.trace_log, TraceLogChoice::debugger_output);
    registry_.SetDword(u"TraceLogMemoryFlag", 1000);
    ASSERT_FALSE(ReadProcessSettings(registry_.Root(), settings));
    EXPECT_EQ(settings.trace_log, TraceLogChoice::none);
    registry_.SetDword(u"TraceLogMemoryFlag", 1);
    registry_.SetString(u"TraceLogFilePath", u"/tmp/trace.log");
    ASSERT_FALSE(ReadProcessSettings(registry_.Root(), settings));
    EXPECT_EQ(settings.trace_log, TraceLogChoice::memory_map);
    EXPECT_EQ(settings.trace_log_path, "/tmp/trace.log");
}

// Each section is deleted in its own temporary registry, so the other section still exists. The
// last report is fatal with file-not-found, and the two texts differ in how they spell the
// section.
TEST_F(ServiceConfigTest, MissingSectionsFailTheStartWithTheirName) {
    for (const auto missing : {u"private", u"VORN"}) {
        mvr::test::TempDir dir("svcsection", mvr::test::TempEnv::Registry);
        ServiceRegistry registry(dir);
        registry.DeleteKey(missing);
        StartSettings settings;
        const auto reports = ReadStartSettings(registry.Root(), settings);
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(reports.back().fatal);
        EXPECT_EQ(reports.back().hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        const std::u16string expected =
            std::u16string(missing) == u"private"
                ? u"KOV_ServiceModule::Initialize(): Registry Open Error for Private section "
                  u"<0x80070002>"
                : u"KOV_ServiceModule::Initialize(): Registry Open Error for \"VORN\" section "
                  u"<0x80070002>";
        EXPECT_EQ(reports.back().text, expected);
    }
}

// CTCI holds a DWORD 1, VORN holds the text "1", and BackupServerMode is set so that it adds no
// report of its own.
TEST_F(ServiceConfigTest, ActiveMustBeANonZeroDword) {
    registry_.SetDword(u"Active", 1, registry_.Section(u"CTCI").get());
    registry_.SetString(u"Active", u"1", registry_.Section(u"VORN").get());
    registry_.SetDword(u"BackupServerMode", 0);
    StartSettings settings;
    const auto reports = ReadStartSettings(registry_.Root(), settings);
    EXPECT_EQ(settings.active, (std::array<bool, 4>{true, false, false, true}));
    ASSERT_EQ(reports.size(), 1u); // the text "1" of VORN; TPZ without Active is quiet
    EXPECT_FALSE(reports[0].fatal);
    EXPECT_NE(reports[0].text.find(u"\"VORN\""), std::u16string::npos);
}

// Modes 0, 1 and 2 map to none, primary and standby without a report. Mode 3 falls back to none
// with a report carrying S_OK, and a missing value falls back to none with file-not-found. Both
// reports share one text.
TEST_F(ServiceConfigTest, BackupServerModeAndSerial) {
    struct {
        std::optional<DWORD> mode;
        BackupMode expected;
        std::optional<HRESULT> reported;
    } cases[] = {
        {0, BackupMode::none, std::nullopt},
        {1, BackupMode::primary, std::nullopt},
        {2, BackupMode::standby, std::nullopt},
        {3, BackupMode::none, S_OK},
        {std::nullopt, BackupMode::none, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        if (c.mode)
            registry_.SetDword(u"BackupServerMode", *c.mode);
        else
            registry_.Delete(u"BackupServerMode");
        StartSettings settings;
        const auto reports = ReadStartSettings(registry_.Root(), settings);
        EXPECT_EQ(settings.mode, c.expected);
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(reports[0].hr, *c.reported);
            EXPECT_EQ(reports[0].text,
                      u"KOV_ServiceModule::Initialize(): Illegal or Missing <BackupServerMode>");
        }
    }
    // Any start with Serial set to a non-zero DWORD, here 5, reads as serial.
    registry_.SetDword(u"Serial", 5);
    StartSettings settings;
    ReadStartSettings(registry_.Root(), settings);
    EXPECT_TRUE(settings.serial);
}

} // namespace
} // namespace mvr4::server
