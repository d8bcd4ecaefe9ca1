/*
 * Serves incoming IBrokerKOV and IAdmin calls on a local object. ServeBroker and ServeAdmin query
 * the object for the interface and wrap it in a stub that holds it with the call site and callback
 * link. Each handler copies its parameters into a work lambda, runs it through Dispatch on that
 * site, then writes the Result's status and out values into the answer in a second lambda. Result
 * types derive from Outcome to carry out values between the two steps, and those with arrays,
 * strings or variants report their encoded size through WireBytes. Register on both interfaces
 * goes through DispatchRegister, which turns the client's callback into a proxy on the same link.
 */
#include "gateway/remote/stubs.h"

#include "gateway/remote/sinks.h"
#include "platform/rpc/stub.h"

#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"

namespace mvr4::server::remote {
namespace {

using namespace mvr::rpc::detail;
using mvr::Bstr;
using mvr::SafeArray;
using mvr::Variant;

// What the values of an answer take in its message.
std::size_t SizeOf(const SafeArray& array) {
    // Each overload asks the rpc layer how many bytes its value takes when written.
    return mvr::rpc::detail::WireBytes(array.Get());
}
std::size_t SizeOf(const Bstr& text) {
    return mvr::rpc::detail::WireBytes(text.Get());
}
std::size_t SizeOf(const Variant& value) {
    return mvr::rpc::detail::WireBytes(value);
}
template <class... T> std::size_t SizesOf(const T&... values) {
    // A fold over +, so SizesOf(a, b) is SizeOf(a) + SizeOf(b). With no values it would not
    // compile, so each caller passes at least one.
    return (SizeOf(values) + ...);
}

// Register is one call on both interfaces but for the field that carries the caller's
// callback object.
template <class Interface, class Context>
kj::Promise<void> DispatchRegister(const CallSite& site, const ComPtr<Interface>& object,
                                   Context context, wire::Sink::Reader callback,
                                   const std::shared_ptr<CallbackLink>& link) {
    // user_id starts at 0, so the answer carries 0 when Register leaves it unset.
    struct Result : Outcome {
        SHORT user_id = 0;
    };
    auto p = context.getParams();
    // The captures are evaluated here in the handler, so the callback Sink becomes a proxy on the
    // same link before Dispatch runs the work. Register gets that proxy as its IUnknown, which is
    // null when the client sent no object.
    return Dispatch<Result>(
        site,
        [obj = object, user = ReadBstr(p.getRealUsr()), domain = ReadBstr(p.getRealDmn()),
         machine = ReadBstr(p.getMachine()), sink = MakeSinkProxy(callback, link),
         outs = p.getOuts()](Result& r) {
            // Out pairs slot 0 of outs with r.user_id, so what Register writes through it lands in
            // the Result the reply reads.
            return obj->Register(user.Get(), domain.Get(), machine.Get(), sink.Get(),
                                 Out(outs, 0, r.user_id));
        },
        [context](Result& r) mutable {
            // The status and the user id are both written whatever the HRESULT.
            auto results = context.getResults();
            WriteStatus(results.initStatus(), r.hr, r.error);
            results.setUserId(r.user_id);
        });
}

// link_ is used only by register_, to give the client's callback proxy this connection's
// CallbackLink.
class BrokerStub final : public wire::BrokerKOV::Server {
public:
    BrokerStub(ComPtr<IBrokerKOV> object, CallSite site, std::shared_ptr<CallbackLink> link)
        : obj_(std::move(object)), site_(std::move(site)), link_(std::move(link)) {}

    // Out slots 0 to 2 carry the message id, reference number and transmit time; each starts at 0
    // and is written to the answer along with the status.
    kj::Promise<void> newMessage(NewMessageContext context) override {
        struct Result : Outcome {
            ULONG msg_id = 0, ref_num = 0;
            ULONGLONG transmit = 0;
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, c = p.getConnection(), text = ReadBstr(p.getOrderMsg()),
             created = p.getCreateTime(), outs = p.getOuts()](Result& r) {
                return obj->NewMessage(c, text.Get(), created, Out(outs, 0, r.msg_id),
                                       Out(outs, 1, r.ref_num), Out(outs, 2, r.transmit));
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                WriteStatus(results.initStatus(), r.hr, r.error);
                results.setMsgId(r.msg_id);
                results.setRefNum(r.ref_num);
                results.setTrnsmtTime(r.transmit);
            });
    }

    // Broker passes its report field and Admin its monitor field; the rest of Register is shared.
    kj::Promise<void> register_(RegisterContext context) override {
        return DispatchRegister(site_, obj_, context, context.getParams().getReport(), link_);
    }

    // Calls with no out values answer with the status alone, through StatusReply.
    kj::Promise<void> unregister(UnregisterContext context) override {
        return Dispatch<Outcome>(
            site_, [obj = obj_](Outcome&) { return obj->Unregister(); }, StatusReply(context));
    }

    kj::Promise<void> isConnectionOK(IsConnectionOKContext context) override {
        return Dispatch<Outcome>(
            site_,
            [obj = obj_, c = context.getParams().getConnection()](Outcome&) {
                return obj->IsConnectionOK(c);
            },
            StatusReply(context));
    }

    // The four out arrays come back as raw SAFEARRAY pointers, which the work wraps in SafeArray
    // right after the call on success and failure alike. WireBytes reports the size of all four.
    kj::Promise<void> getLostMessages(GetLostMessagesContext context) override {
        struct Result : Outcome {
            SafeArray msgs, ids, created, sent;
            std::size_t WireBytes() const { return SizesOf(msgs, ids, created, sent); }
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, c = p.getConnection(), id = p.getMsgId(), n = p.getNumMsgs(),
             outs = p.getOuts()](Result& r) {
                // Null first, so an array the call does not set is wrapped as null.
                SAFEARRAY *msgs = nullptr, *ids = nullptr, *created = nullptr, *sent = nullptr;
                const HRESULT hr =
                    obj->GetLostMessages(c, id, n, Out(outs, 0, msgs), Out(outs, 1, ids),
                                         Out(outs, 2, created), Out(outs, 3, sent));
                r.msgs = SafeArray(msgs), r.ids = SafeArray(ids);
                r.created = SafeArray(created), r.sent = SafeArray(sent);
                return hr;
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                WriteArray(results.initMsgs(), r.msgs, r);
                WriteArray(results.initMsgIds(), r.ids, r);
                WriteArray(results.initTmCreate(), r.created, r);
                WriteArray(results.initTmTrnsmt(), r.sent, r);
                // The status is written last, after each WriteArray has been handed the Result.
                WriteStatus(results.initStatus(), r.hr, r.error);
            });
    }

    kj::Promise<void> sendLostMessages(SendLostMessagesContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = obj_, c = p.getConnection(), id = p.getMsgId()](Outcome&) {
                return obj->SendLostMessages(c, id);
            },
            StatusReply(context));
    }

private:
    ComPtr<IBrokerKOV> obj_;
    CallSite site_;
    std::shared_ptr<CallbackLink> link_;
};

class AdminStub final : public wire::Admin::Server {
public:
    AdminStub(ComPtr<IAdmin> object, CallSite site, std::shared_ptr<CallbackLink> link)
        : obj_(std::move(object)), site_(std::move(site)), link_(std::move(link)) {}

    // rejected starts null and is adopted into a Bstr after the call. This way the rejection text
    // that CAdmin::Connect returns with a failure reaches the answer's rejectedText.
    kj::Promise<void> connect(ConnectContext context) override {
        struct Result : Outcome {
            Bstr rejected;
            std::size_t WireBytes() const { return SizesOf(rejected); }
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, c = p.getConnection(), timeout = p.getTimeout(),
             outs = p.getOuts()](Result& r) {
                BSTR rejected = nullptr;
                const HRESULT hr = obj->Connect(c, timeout, Out(outs, 0, rejected));
                r.rejected = Bstr::Adopt(rejected);
                return hr;
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                WriteStatus(results.initStatus(), r.hr, r.error);
                WriteBstr(results.initRejectedText(), r.rejected.Get());
            });
    }

    kj::Promise<void> setMonitorLevel(SetMonitorLevelContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = obj_, c = p.getConnection(), level = p.getLevel()](Outcome&) {
                return obj->SetMonitorLevel(c, level);
            },
            StatusReply(context));
    }

    kj::Promise<void> newCommand(NewCommandContext context) override {
        struct Result : Outcome {
            Variant value;
            std::size_t WireBytes() const { return SizesOf(value); }
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, command = ReadBstr(p.getCommand()), outs = p.getOuts()](Result& r) {
                // r.value receives the command's result through out slot 0 as a VARIANT.
                return obj->NewCommand(command.Get(), Out<VARIANT>(outs, 0, r.value));
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                // A result that cannot be written turns a succeeded call into that failure, with a
                // fresh ErrorRecord; a call that already failed keeps its own HRESULT and error.
                // The status is written after this, so it reflects the change.
                const HRESULT hr = WriteVariant(results.initResult(), r.value);
                if (FAILED(hr) && SUCCEEDED(r.hr))
                    r.hr = hr, r.error = ErrorRecord();
                WriteStatus(results.initStatus(), r.hr, r.error);
            });
    }

    kj::Promise<void> disconnect(DisconnectContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = obj_, c = p.getConnection(), force = p.getForce()](Outcome&) {
                return obj->Disconnect(c, force);
            },
            StatusReply(context));
    }

    kj::Promise<void> register_(RegisterContext context) override {
        return DispatchRegister(site_, obj_, context, context.getParams().getMonitor(), link_);
    }

    kj::Promise<void> unregister(UnregisterContext context) override {
        return Dispatch<Outcome>(
            site_, [obj = obj_](Outcome&) { return obj->Unregister(); }, StatusReply(context));
    }

    // Four counters in out slots 0 to 3, each 0 unless the call sets it, all written after the
    // status.
    kj::Promise<void> checkMessageDate(CheckMessageDateContext context) override {
        struct Result : Outcome {
            ULONG connections = 0, in = 0, out = 0, users = 0;
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, date = ReadBstr(p.getDate()), outs = p.getOuts()](Result& r) {
                return obj->CheckMessageDate(date.Get(), Out(outs, 0, r.connections),
                                             Out(outs, 1, r.in), Out(outs, 2, r.out),
                                             Out(outs, 3, r.users));
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                WriteStatus(results.initStatus(), r.hr, r.error);
                results.setNumConnections(r.connections);
                results.setNumInMsgs(r.in);
                results.setNumOutMsgs(r.out);
                results.setNumUsers(r.users);
            });
    }

    // Like the broker's version, but with six arrays in out slots 0 to 5, including connection and
    // user ids. All six are wrapped after the call whatever it returns.
    kj::Promise<void> getLostMessages(GetLostMessagesContext context) override {
        struct Result : Outcome {
            SafeArray msgs, connections, ids, created, sent, users;
            std::size_t WireBytes() const {
                return SizesOf(msgs, connections, ids, created, sent, users);
            }
        };
        auto p = context.getParams();
        return Dispatch<Result>(
            site_,
            [obj = obj_, date = ReadBstr(p.getDate()), user = p.getUserId(),
             outs = p.getOuts()](Result& r) {
                SAFEARRAY *msgs = nullptr, *conns = nullptr, *ids = nullptr, *created = nullptr,
                          *sent = nullptr, *users = nullptr;
                const HRESULT hr = obj->GetLostMessages(
                    date.Get(), user, Out(outs, 0, msgs), Out(outs, 1, conns), Out(outs, 2, ids),
                    Out(outs, 3, created), Out(outs, 4, sent), Out(outs, 5, users));
                r.msgs = SafeArray(msgs), r.connections = SafeArray(conns);
                r.ids = SafeArray(ids), r.created = SafeArray(created);
                r.sent = SafeArray(sent), r.users = SafeArray(users);
                return hr;
            },
            [context](Result& r) mutable {
                auto results = context.getResults();
                WriteArray(results.initMsgs(), r.msgs, r);
                WriteArray(results.initConnections(), r.connections, r);
                WriteArray(results.initMsgIds(), r.ids, r);
                WriteArray(results.initTmCreate(), r.created, r);
                WriteArray(results.initTmTrnsmt(), r.sent, r);
                WriteArray(results.initUserIds(), r.users, r);
                WriteStatus(results.initStatus(), r.hr, r.error);
            });
    }

    kj::Promise<void> isConnectionOK(IsConnectionOKContext context) override {
        return Dispatch<Outcome>(
            site_,
            [obj = obj_, c = context.getParams().getConnection()](Outcome&) {
                return obj->IsConnectionOK(c);
            },
            StatusReply(context));
    }

private:
    ComPtr<IAdmin> obj_;
    CallSite site_;
    std::shared_ptr<CallbackLink> link_;
};

// Queries object for I. On success, out becomes a new Stub holding the typed pointer, the
// StubSite's call site and its callback link; on failure, out is left as it was. Either way the
// query's HRESULT is returned, e.g. E_NOINTERFACE for an object without I.
template <class I, class Stub>
HRESULT Serve(const ComPtr<IUnknown>& object, const mvr::rpc::StubSite& site,
              capnp::Capability::Client& out) {
    ComPtr<I> typed;
    const HRESULT hr = object->QueryInterface(IidOf<I>(), typed.PutVoid());
    if (SUCCEEDED(hr))
        out = kj::heap<Stub>(std::move(typed), site.calls, site.callbacks);
    return hr;
}

} // namespace

// Entry points that the registration table pairs with each interface id.
HRESULT ServeBroker(const ComPtr<IUnknown>& object, const mvr::rpc::StubSite& site,
                    capnp::Capability::Client& out) {
    return Serve<IBrokerKOV, BrokerStub>(object, site, out);
}

HRESULT ServeAdmin(const ComPtr<IUnknown>& object, const mvr::rpc::StubSite& site,
                   capnp::Capability::Client& out) {
    return Serve<IAdmin, AdminStub>(object, site, out);
}

} // namespace mvr4::server::remote
