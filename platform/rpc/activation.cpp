// CoCreateInstanceEx on a named server.
#include "platform/com/activation.h"
#include "platform/rpc/client_link.h"
#include "platform/rpc/remote_interface.h"
#include "platform/rpc/rpc.h"

namespace {

using namespace mvr::rpc::detail;

struct Activation : Outcome {
    std::vector<HRESULT> hrs;
    std::vector<mvr::rpc::AnyCapability> objects;
};

kj::Promise<void> Activate(ClientLink& link, const CLSID& clsid, const std::vector<IID>& iids,
                           Activation& o) {
    auto* session = link.session.Get();
    if (!session)
        throw KJ_EXCEPTION(DISCONNECTED, "no connection");
    KJ_IF_MAYBE (activator, session->activator) {
        auto req = activator->createInstanceRequest();
        req.setClsid(GuidBytes(clsid));
        auto list = req.initIids(static_cast<unsigned>(iids.size()));
        for (unsigned i = 0; i < iids.size(); ++i)
            list.set(i, GuidBytes(iids[i]));
        return req.send().then([&o, n = iids.size()](auto&& resp) {
            o.hr = ReadStatus(resp.getStatus(), o.error);
            o.hrs.assign(n, E_NOINTERFACE);
            o.objects.resize(n);
            auto results = resp.getResults();
            for (unsigned i = 0; i < n && i < results.size(); ++i) {
                ErrorRecord ignored;
                auto entry = results[i];
                o.hrs[i] = ReadStatus(entry.getStatus(), ignored);
                if (entry.hasObject())
                    o.objects[i] = LoopOwned(std::make_unique<CapBox<capnp::Capability>>(
                        CapBox<capnp::Capability>{entry.getObject()}));
                else if (SUCCEEDED(o.hrs[i]))
                    o.hrs[i] = E_NOINTERFACE;
            }
        });
    }
    throw KJ_EXCEPTION(DISCONNECTED, "no connection");
}

} // namespace

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results) {
    if (!results || count == 0)
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        if (!results[i].pIID)
            return E_INVALIDARG;
        results[i].pItf = nullptr;
        results[i].hr = E_NOINTERFACE;
    }
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!(context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        return REGDB_E_CLASSNOTREG;
    const std::u16string_view name =
        server && server->pwszName ? std::u16string_view(server->pwszName) : std::u16string_view();
    std::vector<IID> iids;
    for (DWORD i = 0; i < count; ++i)
        iids.push_back(*results[i].pIID);
    std::shared_ptr<ClientLink> link;
    Activation out;
    // A kept connection may have been lost since its last use: then once more on a new one.
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        if (const HRESULT hr = GetLink(name, link, fresh); FAILED(hr))
            return hr;
        const HRESULT hr = CallRemote(
            link->timeout, [&](Activation& o) { return Activate(*link, clsid, iids, o); }, out);
        if (hr == RPC_E_DISCONNECTED && !fresh && attempt == 0) {
            *link->broken = true;
            continue;
        }
        if (FAILED(hr))
            // A TLS server refuses a certificate it does not trust by closing the new
            // connection.
            return fresh && hr == RPC_E_DISCONNECTED ? E_ACCESSDENIED : hr;
        break;
    }
    DWORD made = 0;
    for (DWORD i = 0; i < count; ++i) {
        mvr::ComPtr<IUnknown> proxy;
        // An interface the server serves and this process has no proxy for is none.
        if (const auto remote = FindRemoteInterface(iids[i]); remote && out.objects[i])
            proxy = remote->proxy(link, std::move(out.objects[i]));
        results[i].hr = out.hrs[i];
        if (SUCCEEDED(results[i].hr))
            results[i].hr =
                proxy ? proxy->QueryInterface(iids[i], reinterpret_cast<void**>(&results[i].pItf))
                      : E_NOINTERFACE;
        if (SUCCEEDED(results[i].hr))
            ++made;
    }
    return made == count ? S_OK : made > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
    return proxy ? S_OK : E_INVALIDARG;
}
