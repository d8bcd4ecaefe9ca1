/*
 * The public Server forwards to a shared Core. Class registration, suspension and the start error
 * are guarded by the core's mutex, while ports and the connection count are atomics read without
 * it. Start and Stop are delegated to the core.
 */
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_core.h"

namespace mvr::rpc {

Server::Server(ServerConfig config) : core_(std::make_shared<Core>(std::move(config))) {}

Server::~Server() {
    // The endpoints close first, and then the pool lets the calls still running finish.
    Stop();
    // The calls still running finish; the threads end here, never on the loop thread.
    core_->pool->Stop();
}

HRESULT Server::RegisterClassObject(const CLSID& clsid, ComPtr<IClassFactory> factory,
                                    DWORD* cookie) {
    if (!factory || !cookie)
        return E_POINTER;
    std::lock_guard lock(core_->mutex);
    // A CLSID is refused when already registered, whatever its cookie, so each class has at most
    // one factory.
    for (const auto& [id, entry] : core_->classes)
        if (entry.clsid == clsid)
            return CO_E_OBJISREG;
    *cookie = core_->next_cookie++;
    core_->classes.emplace(*cookie, Core::ClassEntry{clsid, std::move(factory)});
    return S_OK;
}

HRESULT Server::RevokeClassObject(DWORD cookie) {
    // Declared before the lock_guard, so it is destroyed after the lock is released, and the
    // factory's release runs without the mutex.
    ComPtr<IClassFactory> doomed; // released outside the lock
    std::lock_guard lock(core_->mutex);
    const auto it = core_->classes.find(cookie);
    if (it == core_->classes.end())
        return E_INVALIDARG;
    doomed = std::move(it->second.factory);
    core_->classes.erase(it);
    return S_OK;
}

HRESULT Server::Resume() {
    std::lock_guard lock(core_->mutex);
    core_->resumed = true;
    return S_OK;
}

HRESULT Server::Suspend() {
    std::lock_guard lock(core_->mutex);
    core_->resumed = false;
    return S_OK;
}

HRESULT Server::Start() {
    return core_->Start();
}

void Server::Stop() {
    core_->Stop();
}

std::string Server::StartError() const {
    std::lock_guard lock(core_->mutex);
    return core_->start_error;
}

std::uint16_t Server::TlsPort() const {
    // An atomic read, with no lock; it is 0 after Stop or when the endpoint is off.
    return core_->tls_port.load();
}
std::uint16_t Server::PlainPort() const {
    return core_->plain_port.load();
}
std::size_t Server::ConnectionCount() const {
    return core_->connections.load();
}

} // namespace mvr::rpc
