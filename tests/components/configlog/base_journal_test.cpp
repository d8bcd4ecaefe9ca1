// BaseJournal loaded by CLSID: its start, its report lines in the trace log, its
// event-log entries and its class registration.
#include "journal_fixture.h"

#include "platform/base/hresult.h"
#include "platform/com/bstr.h"
#include "platform/text/convert.h"
#include "quillion/log/trace_log_format.h"

#include <fcntl.h>
#include <unistd.h>

namespace mvr::configlog::test {
namespace {

// Passed to Initialize; the tests expect it as the event source name and at the head of the start
// line.
constexpr const char16_t* kSignature = u"QSV_Service";

// The lines of a trace log that has not wrapped, each without its head and CR LF.
std::vector<std::string> TraceLines(const std::string& path) {
    // The header is read from offset 0, and its first save point's offset marks where the written
    // text ends.
    quillion::tracelog::FileHeader header{};
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return {};
    EXPECT_EQ(::pread(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    // The log text is taken as the bytes from offset 88 up to the first save point, which only
    // holds while the log has not wrapped.
    std::string text(static_cast<std::size_t>(header.savePoints[0].offset) - 88, '\0');
    EXPECT_EQ(::pread(fd, text.data(), text.size(), 88), static_cast<ssize_t>(text.size()));
    ::close(fd);
    std::vector<std::string> lines;
    // Lines are split on CR LF; text with no final CR LF fails the test and stops the loop.
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos);
        if (end == std::string::npos)
            break;
        // The first 11 characters of each line are dropped, so every returned line begins at its
        // label, such as "<TRACE>  :".
        lines.push_back(text.substr(start + 11, end - start - 11)); // from the label on
        start = end + 2;
    }
    return lines;
}

std::string SystemText(HRESULT hr) {
    // Trailing CR and LF are trimmed from the system message so it can be compared inside a
    // one-line report.
    std::string text = mvr::text::ToUtf8(FormatMessageText(hr));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class BaseJournal : public JournalFixture {
protected:
    // Writes the memory flag, the minimum severity level and the trace file path into the
    // journal's own section before Init reads them.
    void Configure(DWORD flag, DWORD level) {
        const std::u16string own = Path(kBaseJournal.ownSection);
        SetNumber(own, u"TraceLogMemoryFlag", flag);
        SetNumber(own, u"TraceSeverityLevel", level);
        SetString(own, u"TraceLogFilePath", mvr::text::FromUtf8(tracePath_));
    }

    HRESULT Init() { return object_->Initialize(Bstr(kRoot).Get(), Bstr(kSignature).Get()); }

    // Scheduler S1, module Mod and function Fn are fixed here and appear verbatim in every
    // expected report line.
    HRESULT Report(Severity severity, LONG code, const char16_t* description) {
        return object_->Report(severity, code, Bstr(u"S1").Get(), Bstr(u"Mod").Get(),
                               Bstr(u"Fn").Get(), Bstr(description).Get());
    }

    void SetUp() override {
        // The base SetUp runs first because dir_, used for the trace path, comes from it.
        JournalFixture::SetUp();
        tracePath_ = (dir_ / "trace.log").string();
        object_ = Create(kBaseJournal);
        ASSERT_TRUE(object_);
    }

    std::string tracePath_;
    ComPtr<IConfigAndReport> object_;
};

TEST_F(BaseJournal, InitializeFailsWithoutItsOwnSection) {
    // Only the root key exists, so Init returns 0x80070002 and registers no event source; a later
    // Report still returns S_OK but writes no event.
    CreateKey(Path(u""));
    EXPECT_EQ(Init(), MakeHresult(0x80070002));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventlog::SourceKeyPath(kSignature).c_str(), 0,
                            KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Report(ERROR_SEVERITY, E_FAIL, u"lost"), S_OK);
    EXPECT_TRUE(Events().empty());
}

TEST_F(BaseJournal, ReportLinesReachTheTraceLogAndWarningsAndErrorsTheEventLog) {
    // Flag 1 turns the trace log on, and level 0 lets every severity into it.
    Configure(1, 0);
    ASSERT_EQ(Init(), S_OK);
    EXPECT_EQ(Report(TRACE_SEVERITY, 0, u"just a trace"), S_OK);
    EXPECT_EQ(Report(WARNING_SEVERITY, E_ACCESSDENIED, u"careful"), S_OK);
    EXPECT_EQ(Report(ERROR_SEVERITY, MakeHresult(0x80070002), u"broken"), S_OK);
    EXPECT_EQ(Report(UNRECOVERABLE_ERROR_SEVERITY, E_FAIL, u"gone"), S_OK);
    // Null strings are written as <MISSING> and code 0 as (0x0,""), as the nulls line below
    // expects.
    EXPECT_EQ(object_->Report(WARNING_SEVERITY, 0, nullptr, nullptr, nullptr, nullptr), S_OK);

    const std::string denied = "Scheduler: S1, Module: Mod, Function: Fn, Code: (0x80070005,\"" +
                               SystemText(E_ACCESSDENIED) + "\"), Description: careful";
    const std::string missing = "Scheduler: S1, Module: Mod, Function: Fn, Code: (0x80070002,\"" +
                                SystemText(MakeHresult(0x80070002)) + "\"), Description: broken";
    const std::string fatal = "Scheduler: S1, Module: Mod, Function: Fn, Code: (0x80004005,\"" +
                              SystemText(E_FAIL) + "\"), Description: gone";
    const std::string nulls = "Scheduler: <MISSING>, Module: <MISSING>, Function: <MISSING>, "
                              "Code: (0x0,\"\"), Description: <MISSING>";
    const auto lines = TraceLines(tracePath_);
    // Six lines: the start line written by Init, then one per Report in call order.
    ASSERT_EQ(lines.size(), 6u);
    // The first 37 characters of each returned line are skipped before comparing the message text.
    EXPECT_EQ(lines[0].substr(37), "QSV_Service's Base Journal Start...");
    // The start line carries the TRACE label, while a TRACE_SEVERITY report is written with the
    // DEBUG label.
    EXPECT_EQ(lines[0].substr(0, 10), "<TRACE>  :");
    EXPECT_EQ(lines[1].substr(0, 10), "<DEBUG>  :");
    EXPECT_EQ(
        lines[1].substr(37),
        "Scheduler: S1, Module: Mod, Function: Fn, Code: (0x0,\"\"), Description: just a trace");
    EXPECT_EQ(lines[2].substr(37), denied);
    EXPECT_EQ(lines[3].substr(37), missing);
    EXPECT_EQ(lines[4].substr(37), fatal);
    EXPECT_EQ(lines[5].substr(37), nulls);
    // Checks that the system text spliced into the expected lines is not empty, so those
    // comparisons really include it.
    EXPECT_FALSE(SystemText(E_ACCESSDENIED).empty());

    const auto events = Events();
    // Four events: the trace-severity report and the start line produce none; the two errors are
    // both logged as ERROR, and the two warnings, including the all-null one, as WARNING.
    ASSERT_EQ(events.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"WARNING", denied}, {"ERROR", missing}, {"ERROR", fatal}, {"WARNING", nulls}};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].source, "QSV_Service");
        EXPECT_EQ(events[i].event_id, 0xE0000000u);
        EXPECT_EQ(events[i].type, expected[i].first);
        EXPECT_EQ(events[i].text, expected[i].second);
    }
}

TEST_F(BaseJournal, MinimumLevelTwoKeepsTheStartLineOnly) {
    // Level 2 filters the error report out of the trace log, yet the event log still gets it, so
    // the severity level only governs the trace log.
    Configure(1, 2);
    ASSERT_EQ(Init(), S_OK);
    EXPECT_EQ(Report(ERROR_SEVERITY, E_FAIL, u"not traced"), S_OK);
    const auto lines = TraceLines(tracePath_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(37), "QSV_Service's Base Journal Start...");
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(BaseJournal, TraceLogStaysOffWithoutItsFlagOrAUsablePath) {
    // With flag 0 no trace file is created even though a path is set.
    Configure(0, 0);
    ASSERT_EQ(Init(), S_OK);
    EXPECT_FALSE(std::filesystem::exists(tracePath_));

    auto second = Create(kBaseJournal);
    const std::u16string own = Path(kBaseJournal.ownSection);
    SetNumber(own, u"TraceLogMemoryFlag", 1);
    // A 260-character file name still lets Initialize return S_OK, but no file is created.
    SetString(own, u"TraceLogFilePath",
              mvr::text::FromUtf8((dir_ / std::string(260, 'p')).string()));
    EXPECT_EQ(second->Initialize(Bstr(kRoot).Get(), Bstr(kSignature).Get()), S_OK);
    // Too long as stored, though its narrowed form would end early at the character
    // whose low byte is zero.
    auto third = Create(kBaseJournal);
    // The stored path is over 300 characters; Initialize again returns S_OK and creates nothing.
    SetString(own, u"TraceLogFilePath",
              mvr::text::FromUtf8((dir_ / "short").string()) + u'\u0100' +
                  std::u16string(300, u'q'));
    EXPECT_EQ(third->Initialize(Bstr(kRoot).Get(), Bstr(kSignature).Get()), S_OK);
    // After all three objects the directory holds only the two entries named below, proving no
    // trace file appeared.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              2); // the registry and the event log
}

TEST_F(BaseJournal, UnusableTraceLogFailsInitialize) {
    Configure(1, 0);
    // Unlike the overlong paths above, which only leave the trace log off, a path through missing
    // directories makes Initialize fail.
    SetString(Path(kBaseJournal.ownSection), u"TraceLogFilePath",
              mvr::text::FromUtf8((dir_ / "no" / "such" / "trace.log").string()));
    EXPECT_TRUE(FAILED(Init()));
}

TEST_F(BaseJournal, RegistersItsEventSource) {
    Configure(0, 0);
    ASSERT_EQ(Init(), S_OK);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventlog::SourceKeyPath(kSignature).c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD types = 0;
    DWORD size = sizeof types;
    EXPECT_EQ(RegQueryValueExW(key, u"TypesSupported", nullptr, &type,
                               reinterpret_cast<BYTE*>(&types), &size),
              ERROR_SUCCESS);
    // TypesSupported must equal 7.
    EXPECT_EQ(types, 7u);
    std::u16string file(1024, u'\0');
    size = static_cast<DWORD>(file.size() * 2);
    EXPECT_EQ(RegQueryValueExW(key, u"EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(file.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // The size comes back in bytes including the terminator: 20 bytes gives 9 characters.
    file.resize(size / 2 - 1);
    // EventMessageFile must be the canonical path of the journal's library, stored as
    // REG_EXPAND_SZ.
    EXPECT_EQ(mvr::text::ToUtf8(file), std::filesystem::canonical(kBaseJournal.library).string());
    RegCloseKey(key);
}

TEST_F(BaseJournal, AfterTerminateReportsReachOnlyTheTraceLog) {
    // Level 1 still traces an error report, so the second line below shows tracing survives
    // Terminate while event logging stops.
    Configure(1, 1);
    ASSERT_EQ(Init(), S_OK);
    EXPECT_EQ(object_->Terminate(), S_OK);
    EXPECT_EQ(Report(ERROR_SEVERITY, E_FAIL, u"after"), S_OK);
    EXPECT_TRUE(Events().empty());
    const auto lines = TraceLines(tracePath_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("Description: after"), std::string::npos);
}

TEST_F(BaseJournal, LongReportsAreWrittenWhole) {
    Configure(1, 0);
    ASSERT_EQ(Init(), S_OK);
    const std::u16string big(9000, u'z');
    // A 9000-character description goes through a single Report call.
    EXPECT_EQ(Report(TRACE_SEVERITY, E_ACCESSDENIED, big.c_str()), S_OK);
    EXPECT_EQ(Report(TRACE_SEVERITY, 0, u"small again"), S_OK);
    const auto lines = TraceLines(tracePath_);
    ASSERT_EQ(lines.size(), 3u);
    // The last 9001 characters are a space and all 9000 z's, so nothing was cut; the next line
    // shows the following report is intact.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 9001), ' ' + std::string(9000, 'z'));
    EXPECT_NE(lines[2].find("small again"), std::string::npos);
}

// Reads HKCR\<key> default (name null) or named string value.
std::optional<std::u16string> ClassValue(const std::u16string& key, const char16_t* name) {
    // A key that fails to open or a value that fails to read gives nullopt, so a missing entry is
    // told apart from an empty one.
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    std::u16string value(512, u'\0');
    DWORD size = static_cast<DWORD>(value.size() * 2);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(handle, name, nullptr, &type,
                                         reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    // Up to 512 characters are read; the byte size includes the terminator, and a size below 2
    // yields an empty string.
    value.resize(size >= 2 ? size / 2 - 1 : 0);
    return value;
}

// Only opens and closes the key, returning whether it exists at all.
bool ClassKeyExists(const std::u16string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

TEST_F(BaseJournal, RegistrationWritesAndRemovesItsClassKeys) {
    // Checks the registration already in place: class name, both ProgIDs, threading model,
    // category, type library and CurVer.
    const std::u16string clsid = u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}";
    EXPECT_EQ(ClassValue(clsid, nullptr), u"BaseJournal Class");
    EXPECT_EQ(ClassValue(clsid + u"\\ProgID", nullptr), u"QSV_Service.BaseJournal.1");
    EXPECT_EQ(ClassValue(clsid + u"\\VersionIndependentProgID", nullptr),
              u"QSV_Service.BaseJournal");
    EXPECT_EQ(ClassValue(clsid + u"\\InprocServer32", u"ThreadingModel"), u"Free");
    EXPECT_TRUE(ClassKeyExists(clsid + u"\\Programmable"));
    EXPECT_TRUE(ClassKeyExists(
        clsid + u"\\Implemented Categories\\{4E538CD1-1A1B-4b7e-A69E-1B74E9E44D18}"));
    EXPECT_EQ(ClassValue(clsid + u"\\TypeLib", nullptr), u"{6E70FA45-8FE4-4387-9020-9BDBEDDC6E9E}");
    EXPECT_EQ(ClassValue(u"QSV_Service.BaseJournal\\CurVer", nullptr),
              u"QSV_Service.BaseJournal.1");
    EXPECT_EQ(ClassValue(u"Component Categories\\{4E538CD1-1A1B-4b7e-A69E-1B74E9E44D18}", u"0"),
              u"QSV_Service Config and Logging Components");

    CLSID byName{};
    // The versioned ProgID must map back to the journal's CLSID.
    EXPECT_EQ(CLSIDFromProgID(u"QSV_Service.BaseJournal.1", &byName), S_OK);
    EXPECT_EQ(byName, kBaseJournal.clsid);

    // The test's object is released before DllUnregisterServer is called.
    object_ = nullptr;
    EXPECT_EQ(CallExport(kBaseJournal, "DllUnregisterServer"), S_OK);
    // After unregistering, the CLSID and ProgID keys are gone and creating the class fails with
    // REGDB_E_CLASSNOTREG.
    EXPECT_FALSE(ClassKeyExists(clsid));
    EXPECT_FALSE(ClassValue(u"QSV_Service.BaseJournal.1", nullptr));
    ComPtr<IConfigAndReport> none;
    EXPECT_EQ(CoCreateInstance(kBaseJournal.clsid, nullptr, CLSCTX_INPROC_SERVER,
                               IConfigAndReport::iid, none.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

} // namespace
} // namespace mvr::configlog::test
