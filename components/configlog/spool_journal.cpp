/*
 * Implements the journal: Initialize reads this class's registry section, registers an event
 * source, opens the dated log file and starts its writer, and Report formats one line for debug
 * output, the file's queue and, by severity, the event log. Terminate and the destructor stop the
 * writer and drop the event source. lifeLock_ serialises Initialize, Terminate and destruction.
 * sourceLock_ lets many reports write to the event source at once while deregistration takes it
 * alone. The file is published through an atomic shared pointer only after its writer has started,
 * so Report sees either no file or a started one.
 */
#include "components/configlog/spool_journal.h"

#include "components/configlog/event_source.h"
#include "components/configlog/report_text.h"
#include "interfaces/classes.h"
#include "platform/debug/output.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "platform/time/date_format.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <utility>

namespace mvr::configlog {

namespace {

// Terminate waits up to two minutes for the writer to write what is queued, while destruction
// waits only ten seconds.
constexpr DWORD kTerminateWaitMs = 120000;
constexpr DWORD kDestroyWaitMs = 10000;
// Report lines longer than this many UTF-16 units are cut before they are queued or written to the
// event log.
constexpr std::size_t kLongestReportLine = 4093;
// Floor for the writer's quiet-time wait: readSettings raises any lower Timeout to this, and
// Initialize then warns about it.
constexpr DWORD kMinTimeoutMs = 10;

// Creates the directory's last component unless it is there already.
HRESULT CreateLogDirectory(std::u16string directory) {
    // Trailing separators are stripped so mkdir gets the directory itself, but a lone "/" is kept
    // because the loop stops at one character: "logs//" becomes "logs", and "/" stays "/".
    while (directory.size() > 1 && (directory.back() == u'/' || directory.back() == u'\\'))
        directory.pop_back();
    // Only an empty LogDirectory gets here, and the log file name is then relative to the current
    // directory, which needs no creating.
    if (directory.empty())
        return S_OK;
    const std::string path = mvr::text::ToUtf8(directory);
    // Only the last component is made, so a missing parent makes mkdir fail and that errno is
    // returned; an existing entry counts as success.
    if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST)
        return S_OK;
    return HresultFromErrno(errno);
}

} // namespace

// Holding lifeLock_ keeps this from running alongside Initialize or Terminate. A writer still busy
// after kDestroyWaitMs is left to finish on its own, since SpoolFile's state is shared with its
// thread.
CSpoolJournal::~CSpoolJournal() {
    const std::lock_guard life(lifeLock_);
    if (const auto file = file_.load())
        file->Stop(kDestroyWaitMs);
    deregister();
}

// The exclusive lock waits for any Report writing to the event source to finish before the handle
// is closed. Clearing it makes a second call, such as destruction after Terminate, do nothing.
void CSpoolJournal::deregister() {
    const std::unique_lock lock(sourceLock_);
    if (eventSource_) {
        DeregisterEventSource(eventSource_);
        eventSource_ = nullptr;
    }
}

// LoggerName and LogDirectory are required, so a failure to read either fails Initialize. Timeout,
// LogTraceFlag and LogDebugFlag are optional and keep their earlier values when they cannot be
// read.
HRESULT CSpoolJournal::readSettings(const std::u16string& section) {
    const Bstr own(section);
    if (const HRESULT hr =
            config_.GetString(own.Get(), Bstr(u"LoggerName").Get(), loggerName_.Put());
        FAILED(hr))
        return hr;
    Bstr directory;
    if (const HRESULT hr =
            config_.GetString(own.Get(), Bstr(u"LogDirectory").Get(), directory.Put());
        FAILED(hr))
        return hr;
    logDirectory_ = std::u16string(CText(directory.Get()));
    ULONG number = 0;
    if (SUCCEEDED(config_.GetNumber(own.Get(), Bstr(u"Timeout").Get(), &number)))
        timeoutMs_ = number;
    // The writer flushes the file after each wait of this length: 0 would make it spin.
    raisedTimeoutMs_.reset();
    // For example, a Timeout of 0 is kept in raisedTimeoutMs_ and replaced by 10, while a Timeout
    // of 10 or more is used as it is and raisedTimeoutMs_ stays empty.
    if (timeoutMs_ < kMinTimeoutMs) {
        raisedTimeoutMs_ = timeoutMs_;
        timeoutMs_ = kMinTimeoutMs;
    }
    if (SUCCEEDED(config_.GetNumber(own.Get(), Bstr(u"LogTraceFlag").Get(), &number)))
        traceToEventLog_ = number != 0;
    if (SUCCEEDED(config_.GetNumber(own.Get(), Bstr(u"LogDebugFlag").Get(), &number)))
        debugOutput_ = number != 0;
    // Paths here use "/" between their parts.
    if (!logDirectory_.empty() && logDirectory_.back() != u'\\' && logDirectory_.back() != u'/')
        logDirectory_ += u'/';
    return S_OK;
}

// The name joins the directory (already ending in a separator), the signature and today's date,
// e.g. "logs/" and "Orders" give logs/Orders_YYYYMMDD.log. The date is read once here, so the name
// stays fixed for this file.
HRESULT CSpoolJournal::openLogFile(std::shared_ptr<SpoolFile>* file) {
    const std::u16string date = mvr::time::TodayYyyyMmDd();
    logFileName_ = mvr::text::FormatW(u"%s%s_%s.log", logDirectory_, signature_, date);
    // The directory is made only after the name is built, so a failure leaves logFileName_ set but
    // no file open.
    if (const HRESULT hr = CreateLogDirectory(logDirectory_); FAILED(hr))
        return hr;
    // Open takes the file for this object alone, so a second journal with the same signature and
    // directory on the same day fails with a sharing violation.
    return SpoolFile::Open(logFileName_, SpoolFile::kMaxPendingSignals, file);
}

HRESULT CSpoolJournal::Initialize(BSTR bsRootPath, BSTR bsLogSignature) {
    {
        const std::lock_guard life(lifeLock_);
        try {
            // A published file means an earlier Initialize succeeded. A failed one leaves file_
            // empty, so Initialize may be called again.
            if (file_.load())
                return E_UNEXPECTED; // initialised already
            config_.SetRoot(std::u16string(CText(bsRootPath)));
            signature_ = std::u16string(CText(bsLogSignature));
            const std::u16string section = u"Loggers\\" + FormatGuidW(classes::kSpoolJournal.clsid);
            {
                const std::unique_lock lock(sourceLock_);
                if (eventSource_) // left by an earlier Initialize that failed
                    DeregisterEventSource(std::exchange(eventSource_, nullptr));
                if (const HRESULT hr = RegisterSource(signature_, &eventSource_); FAILED(hr))
                    return hr;
            }
            if (const HRESULT hr = readSettings(section); FAILED(hr))
                return hr;
            std::shared_ptr<SpoolFile> file;
            if (const HRESULT hr = openLogFile(&file); FAILED(hr))
                return hr;
            // The writer gets a handle of its own, separate from eventSource_, so deregister()
            // does not close the handle the writer thread reports write failures to.
            file->SetFailureReport(RegisterEventSourceW(nullptr, signature_.c_str()), signature_);
            // Start is given a shared pointer to the file so the thread keeps it alive. If Start
            // fails, the local pointer is dropped and file_ stays empty.
            if (const HRESULT hr = file->Start(file, timeoutMs_); FAILED(hr))
                return hr;
            // Stored only after Start succeeds, so Report never queues into a file whose writer
            // has not started.
            file_.store(std::move(file));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // This is the first line queued to the file, sent once lifeLock_ is released. Its result, such
    // as a write failure already seen by the writer, becomes Initialize's result.
    const HRESULT started =
        Report(TRACE_SEVERITY, 0, Bstr(signature_).Get(), Bstr(u"RegLogSpindle").Get(),
               Bstr(u"Initialize").Get(), Bstr(u"Start of Logging").Get());
    // The warning for a raised timeout follows the start line, and its result is ignored.
    if (raisedTimeoutMs_)
        Report(WARNING_SEVERITY, E_INVALIDARG, Bstr(signature_).Get(), Bstr(u"RegLogSpindle").Get(),
               Bstr(u"Initialize").Get(),
               Bstr(mvr::text::FormatW(u"Timeout of %u ms is below %u ms; %u ms is used",
                                       *raisedTimeoutMs_, kMinTimeoutMs, kMinTimeoutMs))
                   .Get());
    return started;
}

// Always returns S_OK, even when the writer has not ended within kTerminateWaitMs. file_ is not
// cleared, so a later Initialize returns E_UNEXPECTED.
HRESULT CSpoolJournal::Terminate() {
    const std::lock_guard life(lifeLock_);
    if (const auto file = file_.load())
        file->Stop(kTerminateWaitMs);
    deregister();
    return S_OK;
}

// The line is built once and used in up to three ways: debug output when LogDebugFlag is set, the
// file's queue once Initialize has succeeded, and the event log when EntryType picks an entry for
// this severity and the trace flag.
HRESULT CSpoolJournal::Report(Severity sev, LONG ldErrorCode, BSTR bsScheduler, BSTR bsModule,
                              BSTR bsFunction, BSTR bsDescription) {
    OutputDebugStringW(u"CConfAndLog::Report(Start ... ");
    try {
        std::u16string line = mvr::text::FormatW(
            u"Scheduler: %s, Module: %s, Function: %s, Code: (0x%x,\"%s\"), Description: %s",
            TextOrMissing(bsScheduler), TextOrMissing(bsModule), TextOrMissing(bsFunction),
            ldErrorCode, SystemText(ldErrorCode), TextOrMissing(bsDescription));
        // Cut to kLongestReportLine units: a 5000-unit line keeps its first 4093.
        if (line.size() > kLongestReportLine)
            line.resize(kLongestReportLine);
        if (debugOutput_)
            OutputDebugStringW(line.c_str());
        // The local copy keeps the file alive through Queue and the Failure checks below.
        const std::shared_ptr<SpoolFile> file = file_.load();
        // Queue's false result is ignored, so a line refused by a stopped writer is dropped from
        // the file while still going to the other outputs.
        if (file)
            file->Queue(mvr::text::Narrow(line));
        if (const auto type = EntryType(sev, traceToEventLog_)) {
            // The shared lock lets reports write in parallel while deregister waits for them to
            // finish.
            const std::shared_lock lock(sourceLock_);
            if (eventSource_)
                WriteEntry(eventSource_, *type, line);
        }
        OutputDebugStringW(u"CConfAndLog::Report(End ... ");
        // Once the writer has failed, every later report returns that error, although the line
        // still went to debug output and the event log.
        if (file && FAILED(file->Failure()))
            return file->Failure();
    } catch (const std::bad_alloc&) {
        // Running out of memory while formatting or queuing returns this storage code, unlike
        // Initialize, which returns E_OUTOFMEMORY.
        return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
}

} // namespace mvr::configlog
