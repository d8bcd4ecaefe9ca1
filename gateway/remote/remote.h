#pragma once
// The gateway's client interfaces across processes. The gateway calls this before it
// starts serving, and every client before its first activation on a gateway; calling
// it again does nothing.
namespace mvr4::server::remote {

// Makes IBrokerKOV and IAdmin reachable through the remote-object layer (their
// callback objects, IReport and IMonitor, travel inside Register).
void RegisterRemoteInterfaces();

} // namespace mvr4::server::remote
