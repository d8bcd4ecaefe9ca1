#pragma once
// The fake exchanges' stop: SIGTERM and SIGINT blocked and delivered on a descriptor their
// polling loop waits on, so a stop ends the loop cleanly; SIGPIPE ignored.

namespace mvr::peers {

// The descriptor, or -1 with errno set.
int StopSignalDescriptor();

} // namespace mvr::peers
