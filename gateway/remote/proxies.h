#pragma once
// The client's side of IBrokerKOV and IAdmin: proxies that carry each call to the
// server and block their caller until the answer.
#include "platform/rpc/remote_interface.h"

namespace mvr4::server::remote {

mvr::ComPtr<IUnknown> MakeBrokerProxy(std::shared_ptr<mvr::rpc::detail::ClientLink> link,
                                      mvr::rpc::AnyCapability cap);
mvr::ComPtr<IUnknown> MakeAdminProxy(std::shared_ptr<mvr::rpc::detail::ClientLink> link,
                                     mvr::rpc::AnyCapability cap);

} // namespace mvr4::server::remote
