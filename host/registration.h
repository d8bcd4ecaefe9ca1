#pragma once
// Registering the host: its AppID keys under HKEY_CLASSES_ROOT, and as a service its
// LocalService values and the systemd unit.
#include "platform/base/hresult.h"

namespace mvr::host {

// Removes an installed unit, writes the AppID keys and, as a service, LocalService,
// ServiceParameters and the unit (in MVR_UNIT_DIR, else the system's unit folder).
HRESULT RegisterServer(bool as_service);
// Removes the AppID keys and the unit.
HRESULT UnregisterServer();

} // namespace mvr::host
