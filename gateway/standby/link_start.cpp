/*
 * Prepares one link end: reads its settings and, only when they say it starts, makes its command
 * semaphore.
 */
#include "gateway/standby/link_start.h"

namespace mvr4::server::backup {
namespace {

constexpr LONG kMaxCommandSignals = 65536;

} // namespace

HRESULT PrepareLinkEnd(HKEY service_key, const LinkSettingsTexts& texts, BackupReport& report,
                       LinkSettings* settings, std::unique_ptr<mvr::sync::Semaphore>* commands,
                       bool* start) {
    const LinkSettingsResult read = ReadLinkSettings(service_key, texts, report, settings);
    *start = read.start == LinkStart::start;
    if (!*start)
        return read.hr;
    // The semaphore starts at 0 and counts up to kMaxCommandSignals pending commands; on failure
    // the platform error becomes the HRESULT.
    DWORD error = 0;
    *commands = mvr::sync::Semaphore::Create(0, kMaxCommandSignals, &error);
    return *commands ? S_OK : HRESULT_FROM_WIN32(error);
}

} // namespace mvr4::server::backup
