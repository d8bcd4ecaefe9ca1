#pragma once
// The object each server connection starts from: activation by class id.
#include "platform/rpc/remote.capnp.h"
#include "platform/rpc/remote_interface.h"
#include "platform/rpc/rpc.h"

#include <memory>
#include <vector>

namespace mvr::rpc::detail {

// What an activated object is counted as in its caller's memory while any of its
// interfaces lives: its stubs, the server's tables and the object itself.
inline constexpr std::size_t kObjectBytes = 2048;

// Activates objects of the server's classes for one connection. A connection holds at
// most one live object of each class (the client makes another connection for another
// object of a class it holds already), refused with CONNECT_E_ADVISELIMIT beyond.
class Activator final : public wire::Activator::Server {
public:
    Activator(std::weak_ptr<mvr::rpc::Server::Core> core, StubSite site);

    kj::Promise<void> createInstance(CreateInstanceContext context) override;

    // The classes of the connection's live objects (loop thread only).
    using Classes = std::vector<CLSID>;

private:
    std::weak_ptr<mvr::rpc::Server::Core> core_;
    StubSite site_;
    std::shared_ptr<Classes> classes_ = std::make_shared<Classes>();
};

} // namespace mvr::rpc::detail
