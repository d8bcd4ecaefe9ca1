// The client's proxies: IBrokerKOV and IAdmin calls carried to the server.
#include "gateway/remote/proxies.h"

#include "gateway/remote/sinks.h"
#include "platform/rpc/proxy.h"

#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"

namespace mvr4::server::remote {
namespace {

using namespace mvr::rpc::detail;
using mvr::Bstr;
using mvr::ComObject;
using mvr::SafeArray;
using mvr::Variant;

// The proxy of one of the two interfaces, whose Register calls differ only in the field
// that carries the callback object.
template <class Wire> class GatewayProxy : protected ProxyBase<Wire> {
protected:
    using ProxyBase<Wire>::ProxyBase;
    using ProxyBase<Wire>::Call;
    using ProxyBase<Wire>::CallStatus;
    using ProxyBase<Wire>::link_;

    // `sink_field(request)` initialises the field that carries the callback object.
    template <class SinkField>
    HRESULT CallRegister(BSTR user, BSTR domain, BSTR machine, IUnknown* callback, SHORT* user_id,
                         SinkField sink_field) {
        // Each call defines its own R: the Outcome base is what TakeStatus fills from the
        // response, and the extra fields hold the results, starting at zero so they stay zero when
        // the continuation never runs.
        struct R : Outcome {
            SHORT id = 0;
        } r;
        // The callback is turned into SinkRefs before the request is built, so the lambda handed
        // to Call only writes refs that are already prepared.
        const SinkRefs sink = SinkOf(callback);
        // The continuation writes the results into the R it is given, and r lives in this frame,
        // so its fields are read only after Call has returned.
        const HRESULT hr = Call(r, [&](typename Wire::Client& cap, R& o) {
            auto req = cap.registerRequest();
            WriteBstr(req.initRealUsr(), user);
            WriteBstr(req.initRealDmn(), domain);
            WriteBstr(req.initMachine(), machine);
            // sink_field picks the field that carries the callback (the report field for the
            // broker, the monitor field for admin); WriteSink fills it using the callback table of
            // the link's connection.
            WriteSink(sink_field(req), sink, link_->connection->callbacks);
            // The request is told about the caller's out pointers through Outs of the same
            // pointers that Give fills afterwards.
            req.setOuts(Outs(user_id));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                // The id is read in the same continuation as the status, right after TakeStatus,
                // for every response.
                o.id = resp.getUserId();
            });
        });
        // The id is handed out whether hr is a success or a failure; on failure it is whatever r
        // holds, zero if the continuation never ran.
        Give(user_id, r.id);
        return hr;
    }
};

// Every failure of a proxy's interface brings the callee's error information, so the
// proxy says so to callers that ask before they read it.
class BrokerProxy final : public ComObject<BrokerProxy, IBrokerKOV, ISupportErrorInfo>,
                          GatewayProxy<wire::BrokerKOV> {
public:
    // The link and the loop-owned capability are forwarded unchanged to ProxyBase through
    // GatewayProxy.
    BrokerProxy(std::shared_ptr<ClientLink> link, LoopOwned<CapBox<wire::BrokerKOV>> cap)
        : GatewayProxy(std::move(link), std::move(cap)) {}

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        // Only IBrokerKOV answers S_OK; any other interface id, ISupportErrorInfo included, gets
        // S_FALSE.
        return riid == IBrokerKOV::iid ? S_OK : S_FALSE;
    }

    HRESULT NewMessage(SHORT connection, BSTR text, ULONGLONG created, ULONG* msg_id,
                       ULONG* ref_num, ULONGLONG* sent) override {
        // Message id, reference number and send time come back together in one response.
        struct R : Outcome {
            ULONG id = 0, ref = 0;
            ULONGLONG sent = 0;
        } r;
        const HRESULT hr = Call(r, [&](wire::BrokerKOV::Client& cap, R& o) {
            auto req = cap.newMessageRequest();
            req.setConnection(connection);
            WriteBstr(req.initOrderMsg(), text);
            req.setCreateTime(created);
            req.setOuts(Outs(msg_id, ref_num, sent));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                // The comma operator makes the three assignments one statement, done left to
                // right.
                o.id = resp.getMsgId(), o.ref = resp.getRefNum(), o.sent = resp.getTrnsmtTime();
            });
        });
        // All three out values are written even when hr is a failure, each with what r holds.
        Give(msg_id, r.id), Give(ref_num, r.ref), Give(sent, r.sent);
        return hr;
    }

    HRESULT Register(BSTR user, BSTR domain, BSTR machine, IUnknown* report,
                     SHORT* user_id) override {
        // The report object travels in the request's report field.
        return CallRegister(user, domain, machine, report, user_id,
                            [](auto& req) { return req.initReport(); });
    }

    HRESULT Unregister() override {
        // Calls whose only result is a status go through CallStatus: the lambda just builds the
        // request and neither sends it nor reads a response.
        return CallStatus([](wire::BrokerKOV::Client& cap) { return cap.unregisterRequest(); });
    }

    HRESULT IsConnectionOK(SHORT connection) override {
        return CallStatus([&](wire::BrokerKOV::Client& cap) {
            auto req = cap.isConnectionOKRequest();
            req.setConnection(connection);
            return req;
        });
    }

    HRESULT GetLostMessages(SHORT connection, ULONG msg_id, LONG count, SAFEARRAY** msgs,
                            SAFEARRAY** ids, SAFEARRAY** created, SAFEARRAY** sent) override {
        struct R : Outcome {
            SafeArray msgs, ids, created, sent;
        } r;
        // Four arrays come back in one response; each TakeArray is also handed o, the outcome of
        // the whole call.
        const HRESULT hr = Call(r, [&](wire::BrokerKOV::Client& cap, R& o) {
            auto req = cap.getLostMessagesRequest();
            req.setConnection(connection);
            req.setMsgId(msg_id);
            req.setNumMsgs(count);
            req.setOuts(Outs(msgs, ids, created, sent));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                TakeArray(resp.getMsgs(), o.msgs, o);
                TakeArray(resp.getMsgIds(), o.ids, o);
                TakeArray(resp.getTmCreate(), o.created, o);
                TakeArray(resp.getTmTrnsmt(), o.sent, o);
            });
        });
        // The arrays reach the caller's four pointers only after Call returns, in the order the
        // parameters are declared.
        GiveArray(msgs, r.msgs), GiveArray(ids, r.ids);
        GiveArray(created, r.created), GiveArray(sent, r.sent);
        return hr;
    }

    HRESULT SendLostMessages(SHORT connection, ULONG msg_id) override {
        return CallStatus([&](wire::BrokerKOV::Client& cap) {
            auto req = cap.sendLostMessagesRequest();
            req.setConnection(connection);
            req.setMsgId(msg_id);
            return req;
        });
    }
};

class AdminProxy final : public ComObject<AdminProxy, IAdmin, ISupportErrorInfo>,
                         GatewayProxy<wire::Admin> {
public:
    AdminProxy(std::shared_ptr<ClientLink> link, LoopOwned<CapBox<wire::Admin>> cap)
        : GatewayProxy(std::move(link), std::move(cap)) {}

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        // Only IAdmin answers S_OK; any other interface id gets S_FALSE.
        return riid == IAdmin::iid ? S_OK : S_FALSE;
    }

    HRESULT Connect(SHORT connection, LONG timeout, BSTR* rejected) override {
        struct R : Outcome {
            Bstr rejected;
        } r;
        const HRESULT hr = Call(r, [&](wire::Admin::Client& cap, R& o) {
            auto req = cap.connectRequest();
            req.setConnection(connection);
            req.setTimeout(timeout);
            req.setOuts(Outs(rejected));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                // The rejected text is read after the status into r's Bstr, which holds it until
                // it is detached below.
                o.rejected = ReadBstr(resp.getRejectedText());
            });
        });
        // The text is handed out only when the caller passed a pointer for it; otherwise it stays
        // in r.
        if (rejected)
            *rejected = r.rejected.Detach();
        return hr;
    }

    HRESULT SetMonitorLevel(SHORT connection, INT level) override {
        return CallStatus([&](wire::Admin::Client& cap) {
            auto req = cap.setMonitorLevelRequest();
            req.setConnection(connection);
            req.setLevel(level);
            return req;
        });
    }

    HRESULT NewCommand(BSTR command, VARIANT* result) override {
        struct R : Outcome {
            Variant value;
        } r;
        const HRESULT hr = Call(r, [&](wire::Admin::Client& cap, R& o) {
            auto req = cap.newCommandRequest();
            WriteBstr(req.initCommand(), command);
            req.setOuts(Outs(result));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                // A result that cannot be read as a VARIANT fails the call only when the server's
                // status was a success, so an earlier failure code is never overwritten; the error
                // record is then replaced with ErrorRecord().
                const HRESULT read = ReadVariant(resp.getResult(), o.value);
                if (FAILED(read) && SUCCEEDED(o.hr))
                    o.hr = read, o.error = ErrorRecord();
            });
        });
        // An [out] VARIANT holds nothing of the caller's: it is written over, never cleared.
        if (result)
            r.value.Detach(result);
        return hr;
    }

    HRESULT Disconnect(SHORT connection, VARIANT_BOOL force) override {
        return CallStatus([&](wire::Admin::Client& cap) {
            auto req = cap.disconnectRequest();
            req.setConnection(connection);
            req.setForce(force);
            return req;
        });
    }

    HRESULT Register(BSTR user, BSTR domain, BSTR machine, IUnknown* monitor,
                     SHORT* user_id) override {
        // The monitor object travels in the request's monitor field.
        return CallRegister(user, domain, machine, monitor, user_id,
                            [](auto& req) { return req.initMonitor(); });
    }

    HRESULT Unregister() override {
        // Same pattern as the broker's Unregister, on the admin capability.
        return CallStatus([](wire::Admin::Client& cap) { return cap.unregisterRequest(); });
    }

    HRESULT CheckMessageDate(BSTR date, ULONG* connections, ULONG* in, ULONG* out,
                             ULONG* users) override {
        struct R : Outcome {
            // Four counters come back for the given date, each zero unless the response filled it.
            ULONG connections = 0, in = 0, out = 0, users = 0;
        } r;
        const HRESULT hr = Call(r, [&](wire::Admin::Client& cap, R& o) {
            auto req = cap.checkMessageDateRequest();
            WriteBstr(req.initDate(), date);
            req.setOuts(Outs(connections, in, out, users));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                o.connections = resp.getNumConnections(), o.in = resp.getNumInMsgs();
                o.out = resp.getNumOutMsgs(), o.users = resp.getNumUsers();
            });
        });
        // The counters are written to the caller's pointers whatever hr is, as for every call
        // here.
        Give(connections, r.connections), Give(in, r.in), Give(out, r.out);
        Give(users, r.users);
        return hr;
    }

    HRESULT GetLostMessages(BSTR date, SHORT user_id, SAFEARRAY** msgs, SAFEARRAY** connections,
                            SAFEARRAY** ids, SAFEARRAY** created, SAFEARRAY** sent,
                            SAFEARRAY** users) override {
        struct R : Outcome {
            // Six arrays, read one by one from the same response, each handed o like the broker's.
            SafeArray msgs, connections, ids, created, sent, users;
        } r;
        const HRESULT hr = Call(r, [&](wire::Admin::Client& cap, R& o) {
            auto req = cap.getLostMessagesRequest();
            WriteBstr(req.initDate(), date);
            req.setUserId(user_id);
            req.setOuts(Outs(msgs, connections, ids, created, sent, users));
            return req.send().then([&o](auto&& resp) {
                TakeStatus(resp, o);
                TakeArray(resp.getMsgs(), o.msgs, o);
                TakeArray(resp.getConnections(), o.connections, o);
                TakeArray(resp.getMsgIds(), o.ids, o);
                TakeArray(resp.getTmCreate(), o.created, o);
                TakeArray(resp.getTmTrnsmt(), o.sent, o);
                TakeArray(resp.getUserIds(), o.users, o);
            });
        });
        // The six arrays are handed out after Call returns, in parameter order.
        GiveArray(msgs, r.msgs), GiveArray(connections, r.connections), GiveArray(ids, r.ids);
        GiveArray(created, r.created), GiveArray(sent, r.sent), GiveArray(users, r.users);
        return hr;
    }

    HRESULT IsConnectionOK(SHORT connection) override {
        return CallStatus([&](wire::Admin::Client& cap) {
            auto req = cap.isConnectionOKRequest();
            req.setConnection(connection);
            return req;
        });
    }
};

} // namespace

ComPtr<IUnknown> MakeBrokerProxy(std::shared_ptr<ClientLink> link, mvr::rpc::AnyCapability cap) {
    // Retype turns the untyped capability into a BrokerKOV one before the proxy takes it.
    auto proxy = BrokerProxy::Create(std::move(link), Retype<wire::BrokerKOV>(std::move(cap)));
    // The cast picks the IUnknown reached through IBrokerKOV, because the object also implements
    // ISupportErrorInfo, which is itself an IUnknown, so a direct conversion would be ambiguous.
    return ComPtr<IUnknown>(static_cast<IBrokerKOV*>(proxy.Get()));
}

ComPtr<IUnknown> MakeAdminProxy(std::shared_ptr<ClientLink> link, mvr::rpc::AnyCapability cap) {
    auto proxy = AdminProxy::Create(std::move(link), Retype<wire::Admin>(std::move(cap)));
    // Same as above, with the IUnknown taken through IAdmin.
    return ComPtr<IUnknown>(static_cast<IAdmin*>(proxy.Get()));
}

} // namespace mvr4::server::remote
