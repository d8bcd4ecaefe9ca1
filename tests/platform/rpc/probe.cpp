/*
 * Makes the test interface IProbe remotable by supplying the object, a factory, a server-side stub
 * and a client-side proxy. On a client, ProbeProxy::Twice sends a twice request and waits for its
 * answer. On the server, ProbeStub::twice passes the request's value to the real object through
 * Dispatch, then writes the status and the doubled value back. kProbe pairs IProbe's iid with
 * ServeProbe and MakeProbeProxy, and RegisterProbe hands that table to the layer.
 */
#include "tests/platform/rpc/probe.h"

#include "platform/com/errorinfo.h"
#include "platform/rpc/proxy.h"
#include "platform/rpc/remote_interface.h"
#include "platform/rpc/stub.h"
#include "tests/platform/rpc/probe.capnp.h"

namespace mvr::rpc::test {
namespace {

using namespace mvr::rpc::detail;

// The object answers for IUnregistered as well, but kProbe has no entry for it, so remote callers
// are never offered it.
class ProbeObject final : public ComObject<ProbeObject, IProbe, IUnregistered> {
public:
    HRESULT Twice(LONG value, LONG* doubled) override {
        // For example, Twice(-1) sets error text "negative" and returns E_INVALIDARG without
        // writing *doubled; Twice(21) writes 42.
        if (value < 0)
            return SetErrorInfoText(u"Probe", u"negative", IProbe::iid, E_INVALIDARG);
        // A null out pointer is allowed: the call still succeeds and stores nothing.
        if (doubled)
            *doubled = 2 * value;
        return S_OK;
    }
    HRESULT Nothing() override { return S_OK; }
};

class ProbeFactory final : public ComObject<ProbeFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // Each call makes a new object, and QueryInterface decides whether riid is available.
        return ProbeObject::Create()->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

class ProbeStub final : public wire::Probe::Server {
public:
    ProbeStub(ComPtr<IProbe> object, CallSite site)
        : obj_(std::move(object)), site_(std::move(site)) {}

    kj::Promise<void> twice(TwiceContext context) override {
        struct Result : Outcome {
            LONG doubled = 0;
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, value = p.getValue(), outs = p.getOuts()](Result& r) {
                return obj->Twice(value, Out(outs, 0, r.doubled));
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                WriteStatus(results.initStatus(), r.hr, r.error);
                results.setDoubled(r.doubled);
            });
    }

private:
    ComPtr<IProbe> obj_;
    CallSite site_;
};

class ProbeProxy final : public ComObject<ProbeProxy, IProbe>, ProxyBase<wire::Probe> {
public:
    ProbeProxy(std::shared_ptr<ClientLink> link, LoopOwned<CapBox<wire::Probe>> cap)
        : ProxyBase(std::move(link), std::move(cap)) {}

    HRESULT Twice(LONG value, LONG* doubled) override {
        struct R : Outcome {
            LONG doubled = 0;
        } r;
        const HRESULT hr = Call(r, [&](wire::Probe::Client& cap, R& o) {
            auto req = cap.twiceRequest();
            req.setValue(value);
            req.setOuts(Outs(doubled));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                o.doubled = resp.getDoubled();
            });
        });
        // The value is handed to the caller only after Call returns, because the continuation
        // fills r, not the caller's pointer.
        Give(doubled, r.doubled);
        return hr;
    }
};

HRESULT ServeProbe(const ComPtr<IUnknown>& object, const StubSite& site,
                   capnp::Capability::Client& out) {
    ComPtr<IProbe> probe;
    // A stub is made only when the object answers for IProbe; otherwise out is left alone and the
    // failure is returned.
    const HRESULT hr = object->QueryInterface(IProbe::iid, probe.PutVoid());
    if (SUCCEEDED(hr))
        out = kj::heap<ProbeStub>(std::move(probe), site.calls);
    return hr;
}

ComPtr<IUnknown> MakeProbeProxy(std::shared_ptr<ClientLink> link, AnyCapability cap) {
    auto proxy = ProbeProxy::Create(std::move(link), Retype<wire::Probe>(std::move(cap)));
    return ComPtr<IUnknown>(static_cast<IProbe*>(proxy.Get()));
}

constexpr RemoteInterface kProbe[] = {{IProbe::iid, ServeProbe, MakeProbeProxy}};

} // namespace

void RegisterProbe() {
    RegisterRemoteInterfaces(kProbe);
}

ComPtr<IClassFactory> MakeProbeFactory() {
    auto factory = ProbeFactory::Create();
    return ComPtr<IClassFactory>(static_cast<IClassFactory*>(factory.Get()));
}

} // namespace mvr::rpc::test
