/*
 * Keeps a separate last-error number for each thread, starting at zero.
 */
#include "platform/debug/lasterror.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() {
    return t_last_error;
}

void SetLastError(DWORD error) {
    t_last_error = error;
}
