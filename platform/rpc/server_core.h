#pragma once
// The state of one Server: its classes, workers and endpoints.
#include "platform/rpc/loop.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/worker_pool.h"

#include <atomic>
#include <map>
#include <mutex>

namespace mvr::rpc {

namespace detail {
struct Endpoints; // loop-only: listeners, TLS context, connections
}

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    explicit Core(ServerConfig config);
    ~Core();

    struct ClassEntry {
        CLSID clsid;
        ComPtr<IClassFactory> factory;
    };

    // The factory for an activation: REGDB_E_CLASSNOTREG or CO_E_SERVER_EXEC_FAILURE
    // (suspended) when there is none to use.
    HRESULT Find(const CLSID& clsid, ComPtr<IClassFactory>& factory);

    HRESULT Start();
    void Stop();
    // Each connection ends once what is queued for it has gone (see Connection); waits
    // for them as long as a call may take (the bounds on clients hold meanwhile).
    void EndConnections();

    const ServerConfig config;
    std::mutex mutex;
    std::map<DWORD, ClassEntry> classes;
    DWORD next_cookie = 1;
    bool resumed = false;
    std::string start_error;

    std::shared_ptr<detail::WorkerPool> pool;
    detail::LoopOwned<detail::Endpoints> endpoints;
    std::atomic<std::uint16_t> tls_port{0};
    std::atomic<std::uint16_t> plain_port{0};
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> owns_socket{false};
};

} // namespace mvr::rpc
