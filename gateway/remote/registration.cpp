/*
 * Lists IBrokerKOV and IAdmin, each with its server stub factory and client proxy factory, and
 * hands that table to the remote-object layer's registration.
 */
#include "gateway/remote/proxies.h"
#include "gateway/remote/remote.h"
#include "gateway/remote/stubs.h"

#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"

namespace mvr4::server::remote {
namespace {

constexpr mvr::rpc::RemoteInterface kInterfaces[] = {
    {IBrokerKOV::iid, ServeBroker, MakeBrokerProxy},
    {IAdmin::iid, ServeAdmin, MakeAdminProxy},
};

} // namespace

void RegisterRemoteInterfaces() {
    mvr::rpc::RegisterRemoteInterfaces(kInterfaces);
}

} // namespace mvr4::server::remote
