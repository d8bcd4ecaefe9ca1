/*
 * Turns an "ADMIN" alert buffer into an event-log entry. NetAlertRaiseEx checks the alert type and
 * arguments, copies out the ADMIN_OTHER_INFO header, and reads the strings after it with
 * ReadStrings. It joins the non-empty strings with " | " and passes them to RaiseAdminAlert.
 * RaiseAdminAlert sends the entry to syslog and, when the event log has a file path, also appends
 * it there, ignoring whether that append succeeds.
 */
#include "platform/security/alert.h"

#include "platform/base/hresult.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"

#include <cstring>
#include <optional>
#include <syslog.h>
#include <vector>

namespace mvr::security {
namespace {

// Reads `count` NUL-terminated UTF-16 strings from an unaligned byte buffer.
std::optional<std::vector<std::u16string>> ReadStrings(const BYTE* bytes, std::size_t size,
                                                       DWORD count) {
    std::vector<std::u16string> strings;
    std::size_t offset = 0;
    for (DWORD i = 0; i < count; ++i) {
        std::u16string text;
        for (;;) {
            // The bound is checked before every unit, so a string whose terminator lies past
            // `size`, or fewer than `count` strings, gives nullopt instead of an out-of-range
            // read; a count of zero gives an empty vector.
            if (offset + sizeof(char16_t) > size)
                return std::nullopt;
            char16_t unit = 0;
            std::memcpy(&unit, bytes + offset, sizeof unit);
            offset += sizeof unit;
            if (unit == u'\0')
                break;
            text += unit;
        }
        strings.push_back(std::move(text));
    }
    // Bytes after the count-th terminator are never looked at.
    return strings;
}

} // namespace

void RaiseAdminAlert(std::u16string_view service, std::u16string_view text, DWORD code) {
    eventlog::Entry entry;
    entry.source = text::ToUtf8(service);
    entry.type = "ALERT";
    entry.event_id = code;
    entry.text = text::ToUtf8(text);
    eventlog::SendSyslog(LOG_AUTHPRIV | LOG_ALERT, entry);
    if (const auto path = eventlog::FilePath())
        (void)eventlog::AppendLine(*path, entry);
}

} // namespace mvr::security

NET_API_STATUS NetAlertRaiseEx(LPCWSTR alert_type, const void* info, DWORD size, LPCWSTR service) {
    if (alert_type == nullptr || std::u16string_view(alert_type) != u"ADMIN")
        return ERROR_NOT_SUPPORTED;
    if (info == nullptr || size < sizeof(ADMIN_OTHER_INFO) || service == nullptr)
        return ERROR_INVALID_PARAMETER;
    ADMIN_OTHER_INFO header{};
    // Copying the header means its DWORDs are never read through `info`, which need not be aligned
    // for them.
    std::memcpy(&header, info, sizeof header);
    const auto* bytes = static_cast<const BYTE*>(info);
    // The size check above guarantees that `size - sizeof header` cannot wrap.
    const auto strings = mvr::security::ReadStrings(bytes + sizeof header, size - sizeof header,
                                                    header.alrtad_numstrings);
    if (!strings)
        return ERROR_INVALID_PARAMETER;
    std::u16string text;
    // For example, strings "a", "" and "b" give "a | b"; when all are empty, the alert is still
    // raised with an empty text.
    for (const auto& s : *strings) {
        if (s.empty())
            continue;
        if (!text.empty())
            text += u" | ";
        text += s;
    }
    mvr::security::RaiseAdminAlert(service, text, header.alrtad_errcode);
    return NERR_Success;
}
