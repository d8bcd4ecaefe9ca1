/*
 * Registers a component's event source with its own library as the message file, maps report
 * severities to event log entry types, and writes single-string entries under the one message id.
 */
#include "components/configlog/event_source.h"

#include "platform/com/activation.h"
#include "platform/debug/lasterror.h"
#include "platform/text/convert.h"

namespace mvr::configlog {

namespace {
// An address inside this library, to find the library's file by.
void InThisLibrary() {}
} // namespace

HRESULT RegisterSource(std::u16string_view signature, HANDLE* source) {
    // The library's path is found from the address of a function inside it and converted from
    // UTF-8.
    const std::u16string modulePath =
        mvr::text::FromUtf8(ModulePathOf(reinterpret_cast<const void*>(&InThisLibrary)));
    if (const LONG status = mvr::eventlog::RegisterSourceKeys(signature, modulePath, 7))
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    const std::u16string name(signature);
    HANDLE handle = RegisterEventSourceW(nullptr, name.c_str());
    // On failure *source is left unchanged and the last error becomes the result.
    if (!handle)
        return HRESULT_FROM_WIN32(GetLastError());
    *source = handle;
    return S_OK;
}

std::optional<WORD> EntryType(Severity severity, bool traces) {
    switch (severity) {
    case TRACE_SEVERITY:
        return traces ? std::optional<WORD>(EVENTLOG_INFORMATION_TYPE) : std::nullopt;
    case WARNING_SEVERITY:
        return EVENTLOG_WARNING_TYPE;
    case ERROR_SEVERITY:
    case UNRECOVERABLE_ERROR_SEVERITY:
        return EVENTLOG_ERROR_TYPE;
    }
    // Reached only by values outside the listed cases.
    return std::nullopt;
}

bool WriteEntry(HANDLE source, WORD type, const std::u16string& line) {
    LPCWSTR strings[] = {line.c_str()};
    // Category 0, no user SID, one insertion string and no raw data; the line fills the message's
    // single insert.
    return ReportEventW(source, type, 0, kReportEventId, nullptr, 1, 0, strings, nullptr) != FALSE;
}

} // namespace mvr::configlog
