#pragma once
// The client classes served through the remote-object layer: registered suspended before
// the first start, resumed when it has completed, revoked when the gateway stops. Each
// entry names its class id and how its class object is made, so the classes themselves
// plug in from wherever they are built (class_table.h).
#include "platform/com/activation.h"
#include "platform/rpc/rpc.h"

#include <functional>
#include <span>
#include <vector>

namespace mvr4::server {

struct ClassObjectEntry {
    CLSID clsid;
    std::function<mvr::ComPtr<IClassFactory>()> make_factory;
};

class ClassObjects {
public:
    explicit ClassObjects(mvr::rpc::Server& server) : server_(server) {}
    ~ClassObjects() { (void)Revoke(); }
    ClassObjects(const ClassObjects&) = delete;
    ClassObjects& operator=(const ClassObjects&) = delete;

    // Registers each entry's class object, suspended; the first failure ends the loop and
    // is returned (what was registered before it stays, for Revoke).
    HRESULT RegisterSuspended(std::span<const ClassObjectEntry> entries);
    HRESULT Resume() { return server_.Resume(); }
    // Revokes every registered class object; the first failure is returned after all.
    HRESULT Revoke();

private:
    mvr::rpc::Server& server_;
    std::vector<DWORD> cookies_;
};

} // namespace mvr4::server
