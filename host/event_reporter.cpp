/*
 * Writes one service message, cut to 255 characters. In the foreground it goes to standard output
 * as a UTF-8 line; as a service it becomes an event log entry under the service name. The HRESULT
 * form first turns the code into the system's text, with trailing line breaks stripped, and also
 * sends that text to the debugger output.
 */
#include "host/event_reporter.h"

#include "host/service_names.h"
#include "platform/debug/output.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <cstdio>
#include <string>

namespace mvr::host {
namespace {

constexpr DWORD kEventId = 0xE0000000;
constexpr std::size_t kTextLimit = 255;

} // namespace

void EventReporter::Write(WORD type, std::u16string_view text) const {
    std::u16string line(text.substr(0, kTextLimit));
    if (!asService_) {
        const std::string out = text::ToUtf8(line) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        return;
    }
    const std::u16string source(kServiceName);
    // The event source is registered and deregistered for each entry, so no handle is kept between
    // calls. When registration fails, nothing is written.
    HANDLE handle = RegisterEventSourceW(nullptr, source.c_str());
    if (!handle)
        return;
    LPCWSTR strings[] = {line.c_str()};
    ReportEventW(handle, type, 0, kEventId, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(handle);
}

void EventReporter::Log(std::u16string_view text) const {
    Write(EVENTLOG_INFORMATION_TYPE, text);
}

void EventReporter::Log(HRESULT hr) const {
    std::u16string text = FormatMessageText(hr);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.pop_back();
    if (text.empty())
        text = text::FormatW(u"Error 0x%08X.", static_cast<unsigned>(hr));
    debug::Output(text);
    Write(FAILED(hr) ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, text);
}

} // namespace mvr::host
