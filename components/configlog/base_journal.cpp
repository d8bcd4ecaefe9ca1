/*
 * Implements the journal component. Initialize stores the root and the signature, reads the
 * component's own registry section under Loggers\<class GUID> to set up an optional memory-mapped
 * trace log, then registers the event source again. Report formats one line from its arguments
 * into a reused buffer under reportLock_. It sends that line to the trace log when one exists and,
 * for severities that EntryType maps without traces, to the event log. Terminate and the
 * destructor deregister the event source. Both sinks stay unset until Initialize has run, so
 * Report reaches neither before that.
 */
#include "components/configlog/base_journal.h"

#include "components/configlog/event_source.h"
#include "components/configlog/report_text.h"
#include "interfaces/classes.h"
#include "platform/debug/output.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "quillion/log/trace_logger.h"

#include <new>
#include <string>

namespace mvr::configlog {

namespace {

// Room reserved for the report line at Initialize; Report grows it in whole steps of
// kReportCapacityStep when an argument set needs more.
constexpr std::size_t kInitialReportCapacity = 4096;
constexpr std::size_t kReportCapacityStep = 1024;
// Longest accepted path, in stored UTF-16 characters after one trailing NUL is dropped.
constexpr std::size_t kLongestTraceLogPath = 259;

// A REG_DWORD of the open section, 0 when missing or of another type.
DWORD ReadFlag(HKEY key, const char16_t* name) {
    DWORD value = 0;
    DWORD type = REG_NONE;
    // A stored value larger than four bytes fails the call with ERROR_MORE_DATA, and a shorter one
    // fails the size check, so both read as 0.
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return 0;
    return value;
}

// The trace log path: the low byte of each character up to the first zero byte;
// nothing for a missing or mistyped value, or one of more than 259 stored characters
// (counted before narrowing: a character whose low byte is zero ends the path early,
// not the check).
std::optional<std::string> ReadTraceLogPath(HKEY key) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // This first call only asks for the size in bytes, so the buffer can be allocated to fit.
    if (RegQueryValueExW(key, u"TraceLogFilePath", nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // One unit beyond size/2 so that an odd byte count still fits: size 7 gives 4 units, which is
    // 8 bytes.
    std::u16string text(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, u"TraceLogFilePath", nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // Trims to what the second call actually stored, which may be less than the first size
    // reported; a stored trailing NUL is then dropped once.
    text.resize(size / 2);
    if (!text.empty() && text.back() == u'\0')
        text.pop_back();
    if (text.size() > kLongestTraceLogPath)
        return std::nullopt;
    std::string path;
    // Only the low byte is kept: 0x00E9 becomes byte 0xE9, while 0x0100 has a zero low byte and
    // ends the path there.
    for (const char16_t c : text) {
        if ((c & 0xFF) == 0)
            break;
        path.push_back(static_cast<char>(c & 0xFF));
    }
    return path;
}

} // namespace

CBaseJournal::~CBaseJournal() {
    deregister();
}

// Clears the handle after deregistering, so Initialize, Terminate and the destructor can all call
// this without releasing the same source twice.
void CBaseJournal::deregister() {
    if (eventSource_) {
        DeregisterEventSource(eventSource_);
        eventSource_ = nullptr;
    }
}

void CBaseJournal::openTraceLog(HKEY section) {
    // Both values are read even when the log is disabled; a missing level stays 0, which leaves
    // the logger's own severity untouched.
    const DWORD enabled = ReadFlag(section, u"TraceLogMemoryFlag");
    const DWORD level = ReadFlag(section, u"TraceSeverityLevel");
    if (!enabled)
        return;
    const auto path = ReadTraceLogPath(section);
    if (!path)
        return;
    // Any std::exception from creating the logger, bad_alloc included, reaches Initialize's inner
    // handler, which closes the section and returns E_FAIL.
    traceLogger_ = std::make_shared<quillion::MemoryMapLogger>(*path);
    if (level != 0)
        traceLogger_->SetSeverityLevel(level);
    traceLogger_->trace(u"QSV_Service's Base Journal Start...");
}

HRESULT CBaseJournal::Initialize(BSTR bsRootPath, BSTR bsLogSignature) {
    OutputDebugStringW(u"CConfAndLog::Initialize(Start ... ");
    // Held for the whole setup, so a concurrent Report never sees a half-set buffer or event
    // source.
    const std::lock_guard lock(reportLock_);
    try {
        config_.SetRoot(std::u16string(CText(bsRootPath)));
        signature_ = std::u16string(CText(bsLogSignature));
        reportBuffer_.reserve(kInitialReportCapacity);
        reportCapacity_ = kInitialReportCapacity;

        const std::u16string own = KeyPath(
            config_.Root(), Bstr(u"Loggers\\" + FormatGuidW(classes::kBaseJournal.clsid)).Get());
        HKEY section = nullptr;
        // A failed open returns the registry error as an HRESULT; by then only the root, the
        // signature and the buffer have been set.
        if (const LONG status =
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, own.c_str(), 0, KEY_READ | KEY_WRITE, &section)) {
            OutputDebugStringW(u"KOV_ServiceModule::Init(): Registry Open Error");
            return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
        }
        try {
            openTraceLog(section);
        } catch (const std::exception& e) {
            RegCloseKey(section);
            OutputDebugStringW(
                mvr::text::FormatW(u"CConfAndLog::Initialize: trace log: %S", e.what()).c_str());
            return E_FAIL;
        }
        RegCloseKey(section);

        // A repeated Initialize releases the previous source first; if registration fails,
        // eventSource_ stays null and Report writes only to the trace log.
        deregister();
        if (const HRESULT hr = RegisterSource(signature_, &eventSource_); FAILED(hr))
            return hr;
    } catch (const std::bad_alloc&) {
        // Allocation failures from the strings, the buffer or registration are reported as
        // E_OUTOFMEMORY.
        return E_OUTOFMEMORY;
    }
    OutputDebugStringW(u"CConfAndLog::Initialize(End ... ");
    return S_OK;
}

HRESULT CBaseJournal::Terminate() {
    OutputDebugStringW(u"CConfAndLog::Terminate(Start ...)");
    {
        // Locked so that Terminate cannot release the source while Report is writing to it; the
        // trace log stays open until destruction.
        const std::lock_guard lock(reportLock_);
        deregister();
    }
    OutputDebugStringW(u"CConfAndLog::Terminate(End ...)");
    return S_OK;
}

HRESULT CBaseJournal::Report(Severity sev, LONG ldErrorCode, BSTR bsScheduler, BSTR bsModule,
                             BSTR bsFunction, BSTR bsDescription) {
    const std::lock_guard lock(reportLock_);
    try {
        const std::u16string_view scheduler = TextOrMissing(bsScheduler);
        const std::u16string_view module = TextOrMissing(bsModule);
        const std::u16string_view function = TextOrMissing(bsFunction);
        const std::u16string_view description = TextOrMissing(bsDescription);
        // The 128 units cover the format's fixed labels and the hex code; the system message text
        // is not part of this sum.
        const std::size_t required =
            scheduler.size() + module.size() + function.size() + description.size() + 128;
        if (reportCapacity_ < required) {
            // Rounds up past the need to a whole step: a requirement of 4500 gives
            // (4500/1024+1)*1024 = 5120.
            const std::size_t capacity = (required / kReportCapacityStep + 1) * kReportCapacityStep;
            try {
                std::u16string grown;
                grown.reserve(capacity);
                // A fresh reserved string is swapped in, so a throwing reserve leaves the old
                // buffer in place; its contents do not matter because the buffer is cleared before
                // each report.
                reportBuffer_.swap(grown);
                reportCapacity_ = capacity;
            } catch (const std::bad_alloc&) {
                return STG_E_INSUFFICIENTMEMORY;
            }
        }
        // A code of 0 gets an empty message rather than a system lookup.
        const std::u16string systemText = ldErrorCode != 0 ? SystemText(ldErrorCode) : u"";
        reportBuffer_.clear();
        mvr::text::FormatTo(
            reportBuffer_,
            u"Scheduler: %s, Module: %s, Function: %s, Code: (0x%lx,\"%s\"), Description: %s",
            scheduler, module, function, ldErrorCode, systemText, description);
        if (traceLogger_)
            traceLogger_->debug(u"%s", reportBuffer_);
        // With traces=false, trace reports never reach the event log; warnings and errors do, but
        // only while a source is registered.
        if (const auto type = EntryType(sev, false); type && eventSource_)
            WriteEntry(eventSource_, *type, reportBuffer_);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
}

} // namespace mvr::configlog
