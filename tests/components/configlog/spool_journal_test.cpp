// SpoolJournal loaded by CLSID: the dated file, its lines, its writer and its event-log
// entries. The wall clock is fixed at 5 March 2018, 12:00:00 local time.
#include "journal_fixture.h"

#include "platform/com/bstr.h"
#include "platform/text/convert.h"
#include "platform/time/clock.h"
#include "platform/time/filetime.h"

#include <chrono>
#include <csignal>
#include <ostream>
#include <sys/resource.h>
#include <thread>

namespace mvr::configlog::test {
namespace {

// Passed as Initialize's second argument. It appears in the file name, in the start line and as
// the event source.
constexpr const char16_t* kSignature = u"QSV_Service";
// The signature plus the date from the fixed clock, as year, month and day.
constexpr const char* kFileName = "QSV_Service_20180305.log";

// Strips trailing CR and LF so the system text fits inside a single quoted field of one line.
std::string SystemText(HRESULT hr) {
    std::string text = mvr::text::ToUtf8(FormatMessageText(hr));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Builds the exact line the component should write. The time is always 12:00:00 because the clock
// is fixed, the code is the hex text given, and every line ends in "\r\n".
std::string FileLine(const std::string& scheduler, const std::string& module,
                     const std::string& function, const char* code, HRESULT hr,
                     const std::string& description) {
    return "Time: 12:00:00, Scheduler: " + scheduler + ", Module: " + module +
           ", Function: " + function + ", Code: (" + code + ",\"" + SystemText(hr) +
           "\"), Description: " + description + "\r\n";
}

// The line Initialize writes first in every file.
const std::string kStartLine =
    FileLine("QSV_Service", "RegLogSpindle", "Initialize", "0x0", S_OK, "Start of Logging");

class SpoolJournal : public JournalFixture {
protected:
    // Local noon on 5 March 2018 is converted to UTC for the clock. A component that formats local
    // time then prints 12:00:00 and dates the file 20180305. Configure runs before Create, so the
    // first Initialize already finds the settings.
    void SetUp() override {
        JournalFixture::SetUp();
        SYSTEMTIME local{2018, 3, 1, 5, 12, 0, 0, 0};
        FILETIME localTime{};
        FILETIME utc{};
        ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime));
        ASSERT_TRUE(LocalFileTimeToFileTime(&localTime, &utc));
        mvr::time::Clock::SetFixed(mvr::time::ToUint64(utc));
        logDir_ = dir_ / "logs";
        Configure(logDir_.string(), 5000, 0);
        object_ = Create(kSpoolJournal);
        ASSERT_TRUE(object_);
    }
    // The object is released first, so its writer finishes before the clock is reset and the
    // environment is removed.
    void TearDown() override {
        object_ = nullptr;
        mvr::time::Clock::Reset();
        JournalFixture::TearDown();
    }

    // Overwrites the component's own settings. Tests call it again before Init to change them.
    void Configure(const std::string& directory, DWORD timeout, DWORD traceFlag) {
        const std::u16string own = Path(kSpoolJournal.ownSection);
        SetString(own, u"LoggerName", u"spool");
        SetString(own, u"LogDirectory", mvr::text::FromUtf8(directory));
        SetNumber(own, u"Timeout", timeout);
        SetNumber(own, u"LogTraceFlag", traceFlag);
    }

    HRESULT Init(IConfigAndReport& object) {
        return object.Initialize(Bstr(kRoot).Get(), Bstr(kSignature).Get());
    }

    // Every report uses the fixed scheduler S1, module Mod and function Fn that FileLine expects.
    HRESULT Report(Severity severity, LONG code, const std::u16string& description) {
        return object_->Report(severity, code, Bstr(u"S1").Get(), Bstr(u"Mod").Get(),
                               Bstr(u"Fn").Get(), Bstr(description).Get());
    }

    std::string LogText() const { return ReadAll(logDir_ / kFileName); }

    std::filesystem::path logDir_;
    ComPtr<IConfigAndReport> object_;
};

TEST_F(SpoolJournal, FileIsNamedByDirectorySignatureAndDate) {
    ASSERT_EQ(Init(*object_), S_OK);
    // The file must exist straight after Initialize, before Terminate.
    EXPECT_TRUE(std::filesystem::is_regular_file(logDir_ / kFileName));
    EXPECT_EQ(object_->Terminate(), S_OK);
    EXPECT_EQ(LogText(), kStartLine);
}

TEST_F(SpoolJournal, DirectoryEndingInASeparatorGetsNoOther) {
    // With a trailing "/", the file must still land at logDir_/kFileName.
    Configure(logDir_.string() + "/", 5000, 0);
    ASSERT_EQ(Init(*object_), S_OK);
    EXPECT_EQ(object_->Terminate(), S_OK);
    EXPECT_EQ(LogText(), kStartLine);
}

TEST_F(SpoolJournal, ReportsBecomeLinesInOrder) {
    ASSERT_EQ(Init(*object_), S_OK);
    EXPECT_EQ(Report(TRACE_SEVERITY, 0, u"one"), S_OK);
    // The expectation shows é written to the file as the single byte 0xE9.
    EXPECT_EQ(Report(WARNING_SEVERITY, E_ACCESSDENIED, u"two \u00e9"), S_OK);
    // Null BSTRs must each appear as "<MISSING>".
    EXPECT_EQ(object_->Report(ERROR_SEVERITY, E_FAIL, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(object_->Terminate(), S_OK);
    EXPECT_EQ(LogText(), kStartLine + FileLine("S1", "Mod", "Fn", "0x0", S_OK, "one") +
                             FileLine("S1", "Mod", "Fn", "0x80070005", E_ACCESSDENIED, "two \xe9") +
                             FileLine("<MISSING>", "<MISSING>", "<MISSING>", "0x80004005", E_FAIL,
                                      "<MISSING>"));
}

TEST_F(SpoolJournal, LinesReachTheFileWhileTheObjectLives) {
    // A 20 ms timeout lets the writer flush on its own; the loop polls for up to 5 s without
    // calling Terminate.
    Configure(logDir_.string(), 20, 0);
    ASSERT_EQ(Init(*object_), S_OK);
    EXPECT_EQ(Report(TRACE_SEVERITY, 0, u"soon"), S_OK);
    const std::string expected = kStartLine + FileLine("S1", "Mod", "Fn", "0x0", S_OK, "soon");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LogText() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(LogText(), expected);
}

TEST_F(SpoolJournal, TerminateWritesEveryQueuedLine) {
    ASSERT_EQ(Init(*object_), S_OK);
    constexpr int kReports = 3000;
    for (int i = 0; i < kReports; ++i)
        ASSERT_EQ(Report(TRACE_SEVERITY, 0, u"line " + mvr::text::Widen(std::to_string(i))), S_OK);
    EXPECT_EQ(object_->Terminate(), S_OK);
    std::string expected = kStartLine;
    for (int i = 0; i < kReports; ++i)
        expected += FileLine("S1", "Mod", "Fn", "0x0", S_OK, "line " + std::to_string(i));
    EXPECT_EQ(LogText(), expected);
    // Once terminated, reports no longer reach the file.
    EXPECT_EQ(Report(TRACE_SEVERITY, 0, u"late"), S_OK);
    EXPECT_EQ(LogText(), expected);
}

TEST_F(SpoolJournal, ReleasingTheObjectWritesEveryQueuedLine) {
    ASSERT_EQ(Init(*object_), S_OK);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(Report(TRACE_SEVERITY, 0, u"x"), S_OK);
    object_ = nullptr;
    const std::string text = LogText();
    // 501 line ends: the start line plus 500 reports.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 501);
}

TEST_F(SpoolJournal, SecondObjectOnTheSameDayAppendsOnceTheFirstHasEnded) {
    ASSERT_EQ(Init(*object_), S_OK);
    auto second = Create(kSpoolJournal);
    // The second object must fail Initialize while the first holds the file.
    EXPECT_EQ(Init(*second), MakeHresult(0x80070020)); // the file is held by the first
    EXPECT_EQ(object_->Terminate(), S_OK);

    auto third = Create(kSpoolJournal);
    ASSERT_EQ(Init(*third), S_OK);
    EXPECT_EQ(third->Report(TRACE_SEVERITY, 0, Bstr(u"S2").Get(), Bstr(u"M").Get(),
                            Bstr(u"F").Get(), Bstr(u"again").Get()),
              S_OK);
    EXPECT_EQ(third->Terminate(), S_OK);
    // The third object appends to the existing file, so the start line appears twice.
    EXPECT_EQ(LogText(), kStartLine + kStartLine + FileLine("S2", "M", "F", "0x0", S_OK, "again"));
}

// The writer waits this long between its flushes: 0 would have it flush in a tight loop.
// The value is raised to the floor and the raise is reported, in the file and the event
// log.
TEST_F(SpoolJournal, ATimeoutBelowTheFloorIsRaisedAndReported) {
    // A timeout of 0 must be raised to 10 ms and reported under the E_INVALIDARG code. The same
    // text goes to the file and to exactly one WARNING event.
    Configure(logDir_.string(), 0, 0);
    ASSERT_EQ(Init(*object_), S_OK);
    EXPECT_EQ(object_->Terminate(), S_OK);
    const std::string raised = "Timeout of 0 ms is below 10 ms; 10 ms is used";
    EXPECT_EQ(LogText(), kStartLine + FileLine("QSV_Service", "RegLogSpindle", "Initialize",
                                               "0x80070057", E_INVALIDARG, raised));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "WARNING");
    EXPECT_NE(events[0].text.find(raised), std::string::npos) << events[0].text;
}

TEST_F(SpoolJournal, MissingSettingsFailInitialize) {
    const std::u16string own = Path(kSpoolJournal.ownSection);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, own.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // Without LogDirectory, Initialize fails with the same code as a missing LoggerName below.
    // Neither attempt may create the log directory.
    ASSERT_EQ(RegDeleteValueW(key, u"LogDirectory"), ERROR_SUCCESS);
    EXPECT_EQ(Init(*object_), MakeHresult(0x80070002));
    ASSERT_EQ(RegDeleteValueW(key, u"LoggerName"), ERROR_SUCCESS);
    SetString(own, u"LogDirectory", mvr::text::FromUtf8(logDir_.string()));
    auto second = Create(kSpoolJournal);
    EXPECT_EQ(Init(*second), MakeHresult(0x80070002));
    RegCloseKey(key);
    EXPECT_FALSE(std::filesystem::exists(logDir_));
}

struct EventCase {
    DWORD traceFlag;
    // Expected event types in order; reports that produce no event have no entry.
    std::vector<std::string> types; // of the start report and the four reports
};

// Names the case in test output.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << "trace flag " << c.traceFlag;
}

class SpoolEvents : public SpoolJournal, public ::testing::WithParamInterface<EventCase> {};

// With flag 0, the start line and the trace report raise no event. With flag 1 both become
// INFORMATION. Warning maps to WARNING, and both error severities map to ERROR. The report after
// Terminate must add none.
TEST_P(SpoolEvents, BySeverity) {
    Configure(logDir_.string(), 5000, GetParam().traceFlag);
    ASSERT_EQ(Init(*object_), S_OK);
    Report(TRACE_SEVERITY, 0, u"t");
    Report(WARNING_SEVERITY, E_FAIL, u"w");
    Report(ERROR_SEVERITY, E_FAIL, u"e");
    Report(UNRECOVERABLE_ERROR_SEVERITY, E_FAIL, u"u");
    EXPECT_EQ(object_->Terminate(), S_OK);
    Report(ERROR_SEVERITY, E_FAIL, u"after terminate");
    const auto events = Events();
    std::vector<std::string> types;
    for (const auto& event : events) {
        types.push_back(event.type);
        EXPECT_EQ(event.source, "QSV_Service");
        EXPECT_EQ(event.event_id, 0xE0000000u);
    }
    EXPECT_EQ(types, GetParam().types);
    if (!events.empty()) {
        // substr(16) drops "Time: 12:00:00, " (16 characters). Adding "\r\n" to the event text
        // must then match the file line of the last report.
        EXPECT_EQ(events.back().text + "\r\n",
                  FileLine("S1", "Mod", "Fn", "0x80004005", E_FAIL, "u").substr(16));
    }
}

INSTANTIATE_TEST_SUITE_P(
    TraceFlag, SpoolEvents,
    ::testing::Values(EventCase{0, {"WARNING", "ERROR", "ERROR"}},
                      EventCase{1, {"INFORMATION", "INFORMATION", "WARNING", "ERROR", "ERROR"}}));

TEST_F(SpoolJournal, DebugFlagSendsLinesToTheDebuggerOutput) {
    // Setting LogDebugFlag before Init sends each report's line, framed by Start and End markers,
    // to the captured debug output.
    SetNumber(Path(kSpoolJournal.ownSection), u"LogDebugFlag", 1);
    ASSERT_EQ(Init(*object_), S_OK);
    ::setenv("MVR_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    Report(TRACE_SEVERITY, 0, u"to the debugger");
    const std::string out = ::testing::internal::GetCapturedStderr();
    ::unsetenv("MVR_DEBUG_OUTPUT");
    EXPECT_NE(out.find("CConfAndLog::Report(Start ... "), std::string::npos) << out;
    EXPECT_NE(out.find("Description: to the debugger"), std::string::npos) << out;
    EXPECT_NE(out.find("CConfAndLog::Report(End ... "), std::string::npos) << out;
}

TEST_F(SpoolJournal, AFailedWriteIsReportedAndReportsFailFromThenOn) {
    ASSERT_EQ(Init(*object_), S_OK);
    // Let the file grow by a little more than the start line, then refuse.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit old = limit;
    // Room for the start line plus 300 bytes. Twenty reports of 100 characters each must cross it.
    limit.rlim_cur = kStartLine.size() + 300;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (int i = 0; i < 20; ++i)
        Report(TRACE_SEVERITY, 0, std::u16string(100, u'f'));
    // Terminate still returns S_OK after the writer has stopped on the failure.
    EXPECT_EQ(object_->Terminate(), S_OK); // the writer has ended
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    // From then on Report must fail. Exactly one ERROR event must name WriteLogLine and the file.
    EXPECT_TRUE(FAILED(Report(TRACE_SEVERITY, 0, u"after the failure")));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "ERROR");
    EXPECT_NE(events[0].text.find("Function: WriteLogLine"), std::string::npos) << events[0].text;
    EXPECT_NE(events[0].text.find(kFileName), std::string::npos) << events[0].text;
}

} // namespace
} // namespace mvr::configlog::test
