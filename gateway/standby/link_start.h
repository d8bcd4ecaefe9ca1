#pragma once
// What either end of the replication link does first when it initialises.
#include "gateway/standby/backup_report.h"
#include "gateway/standby/link_settings.h"
#include "platform/registry/registry.h"
#include "platform/sync/semaphore.h"

#include <memory>

namespace mvr4::server::backup {

// Reads the end's settings, then makes the semaphore its commands are counted on. `start`
// is false when the settings say the link does not run (the result says why); with `start`
// true a failure is the semaphore's.
HRESULT PrepareLinkEnd(HKEY service_key, const LinkSettingsTexts& texts, BackupReport& report,
                       LinkSettings* settings, std::unique_ptr<mvr::sync::Semaphore>* commands,
                       bool* start);

} // namespace mvr4::server::backup
