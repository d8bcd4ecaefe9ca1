#pragma once
// The object the test server serves: IBrokerKOV and IAdmin with answers derived from
// the arguments, so a client can tell that every argument crossed unchanged, and
// admin commands that report what the server saw.
#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"

namespace mvr::rpc::test {

inline constexpr CLSID kTestClsid = Guid("{6A2E4C1B-3F5D-4E7A-9B8C-0D1E2F3A4B5C}");
inline constexpr CLSID kSuspendedClsid = Guid("{6A2E4C1B-3F5D-4E7A-9B8C-0D1E2F3A4B5D}");

// A factory for the test object (it counts in the server executable's module lock).
ComPtr<IClassFactory> MakeTestFactory();

// Lets go of the callbacks kept by the "keep" command (before the server stops).
void ReleaseKept();

} // namespace mvr::rpc::test
