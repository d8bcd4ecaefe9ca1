// CoCreateInstanceEx on a named server.
#include "platform/com/activation.h"
#include "platform/rpc/client_link.h"
#include "platform/rpc/remote_interface.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"

namespace {

using namespace mvr::rpc::detail;

struct Activation : Outcome {
    std::vector<HRESULT> hrs;
    std::vector<mvr::rpc::AnyCapability> objects;
};

kj::Promise<void> Activate(ClientLink& link, const CLSID& clsid, const std::vector<IID>& iids,
                           Activation& o) {
    auto* session = link.connection->session.Get();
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
                if (entry.hasObject()) {
                    auto box = std::make_unique<CapBox<capnp::Capability>>(
                        CapBox<capnp::Capability>{entry.getObject(), {}});
                    if (entry.hasNested())
                        box->nested.emplace(entry.getNested());
                    o.objects[i] = LoopOwned(std::move(box));
                } else if (SUCCEEDED(o.hrs[i]))
                    o.hrs[i] = E_NOINTERFACE;
            }
        });
    }
    throw KJ_EXCEPTION(DISCONNECTED, "no connection");
}

// Why the server refused a new connection: the reason it gave (a caller over its share
// of connections, say); over TLS, a session ended before any answer is how a server
// refuses a client certificate it does not trust (the alert that says so may be lost on
// the way).
ErrorRecord RefusalOf(const ErrorRecord& error) {
    const std::u16string_view text = error.description.View();
    const auto tls_ended = mvr::text::FromUtf8(kTlsEnded);
    if (text.starts_with(tls_ended))
        return LayerError(std::string(kCertificateRefused) + ": it ended the new TLS session" +
                          mvr::text::ToUtf8(text.substr(tls_ended.size())));
    if (error.present)
        return error;
    return LayerError("the server closed the new connection at once");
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
    std::shared_ptr<ClientLink> passed; // a connection whose server holds such an object still
    Activation out;
    // A kept connection may have been lost since its last use, or its server may not yet
    // have let go of an object of the class that we have: then once more on a new one.
    for (int attempt = 0;; ++attempt) {
        bool fresh = false;
        if (const HRESULT hr = GetLink(name, clsid, link, fresh); FAILED(hr))
            return hr;
        const HRESULT hr = CallRemote(
            link->connection->timeout,
            [&](Activation& o) { return Activate(*link, clsid, iids, o); }, out);
        if (!fresh && attempt == 0 && (hr == RPC_E_DISCONNECTED || hr == CONNECT_E_ADVISELIMIT)) {
            if (hr == RPC_E_DISCONNECTED)
                *link->connection->broken = true;
            else
                passed = link;
            continue;
        }
        if (fresh && hr == RPC_E_DISCONNECTED) {
            const auto refusal = RefusalOf(out.error);
            PutErrorInfo(link->connection->without_certificate ? WithoutCertificate(refusal)
                                                               : refusal);
            return E_ACCESSDENIED;
        }
        if (FAILED(hr))
            return hr;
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
