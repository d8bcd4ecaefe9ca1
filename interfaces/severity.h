#pragma once
// How serious a report is; decides whether a report becomes an event-log entry.
#include "platform/base/types.h"

enum Severity : LONG {
    TRACE_SEVERITY = 0,
    WARNING_SEVERITY = 1,
    ERROR_SEVERITY = 2,
    UNRECOVERABLE_ERROR_SEVERITY = 3,
};
