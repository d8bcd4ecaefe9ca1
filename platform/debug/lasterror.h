#pragma once
// The calling thread's last Win32 error number, set by the platform calls that report
// failure through it (GetDateFormatW, RegisterEventSourceW, ReportEventW, ...).
#include "platform/base/types.h"

DWORD GetLastError();
void SetLastError(DWORD error);
