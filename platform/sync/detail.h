#pragma once
// Helpers shared by the sync sources (not installed for other folders).
#include "platform/base/types.h"

namespace mvr::sync::detail {

// A non-blocking, close-on-exec eventfd, or -1 with errno set.
int MakeEventFd();
// Makes the eventfd readable (adds 1) / not readable (reads its value); both ignore EAGAIN.
void RaiseEventFd(int fd);
void DrainEventFd(int fd);

} // namespace mvr::sync::detail
