/*
 * Carries IReport and IMonitor callbacks across the connection in both directions. On the server,
 * MakeSinkProxy turns the Sink a client wrote into a SinkProxy. Each of its methods builds a
 * request on the matching capability and passes it to CallBack on the stub's CallbackLink, with
 * ReadOutcome turning the answer's status into the HRESULT. On the client, SinkOf records which
 * callback interfaces a local object answers for. WriteSink then exports one ReportExport or
 * MonitorExport per interface; their handlers copy the parameters, run the local method through
 * Dispatch on the CallSite and write its status back with Reply.
 */
#include "gateway/remote/sinks.h"

namespace mvr4::server::remote {
namespace {

using namespace mvr::rpc::detail;
using mvr::ComObject;

// Decodes the status field of a callback's answer into the HRESULT and error record that the
// calling SinkProxy method returns.
template <class Response> void ReadOutcome(Response& response, Outcome& out) {
    out.hr = ReadStatus(response.getStatus(), out.error);
}

// The finishing step every export handler shares: once the local method has run, the Outcome's
// HRESULT and error go into the answer's status, through a copy of the context held in the lambda.
template <class Context> auto Reply(Context context) {
    return [context](Outcome& out) mutable {
        WriteStatus(context.getResults().initStatus(), out.hr, out.error);
    };
}

// The server's stand-in for a client's callback object; any thread may call it.
class SinkProxy final : public ComObject<SinkProxy, IReport, IMonitor> {
public:
    // Each capability the client sent is moved into its own CapBox under LoopOwned. One that was
    // not sent leaves its member empty, which Call later answers with E_NOINTERFACE.
    SinkProxy(std::optional<wire::Report::Client> report,
              std::optional<wire::Monitor::Client> monitor, std::shared_ptr<CallbackLink> link)
        : link_(std::move(link)) {
        if (report)
            report_ = LoopOwned(
                std::make_unique<CapBox<wire::Report>>(CapBox<wire::Report>{kj::mv(*report), {}}));
        if (monitor)
            monitor_ = LoopOwned(std::make_unique<CapBox<wire::Monitor>>(
                CapBox<wire::Monitor>{kj::mv(*monitor), {}}));
    }

    // An IUnknown query always succeeds, through IReport when a report capability exists and
    // through IMonitor otherwise, so every IUnknown query gives the same pointer. IReport and
    // IMonitor queries succeed only when their own capability exists.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::iid)
            *ppv = report_ ? static_cast<IUnknown*>(static_cast<IReport*>(this))
                           : static_cast<IUnknown*>(static_cast<IMonitor*>(this));
        else if (riid == IReport::iid && report_)
            *ppv = static_cast<IReport*>(this);
        else if (riid == IMonitor::iid && monitor_)
            *ppv = static_cast<IMonitor*>(this);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // IReport methods go to report_ and IMonitor methods to monitor_. Each copies its arguments
    // into the request, BSTR text through WriteBstr, inside the builder that Call runs.
    HRESULT NewCTCIMessage(LONG connection, BSTR message, ULONG msg_id, ULONGLONG create,
                           ULONGLONG transmit) override {
        return Call(report_, [&](wire::Report::Client& cap) {
            auto req = cap.newCTCIMessageRequest();
            req.setConnection(connection);
            WriteBstr(req.initMessage(), message);
            req.setMsgId(msg_id);
            req.setTmCreate(create);
            req.setTmTrnsmt(transmit);
            return req;
        });
    }
    HRESULT NewKOVMessage(BSTR message) override {
        return Call(report_, [&](wire::Report::Client& cap) {
            auto req = cap.newKOVMessageRequest();
            WriteBstr(req.initMessage(), message);
            return req;
        });
    }
    HRESULT NewCCMMessage(LONG connection, BSTR message, LONG send, ULONGLONG time) override {
        return Call(monitor_, [&](wire::Monitor::Client& cap) {
            auto req = cap.newCCMMessageRequest();
            req.setConnection(connection);
            WriteBstr(req.initMessage(), message);
            req.setSend(send);
            req.setTime(time);
            return req;
        });
    }
    HRESULT NewDataMessage(LONG connection, BSTR message, ULONG msg_id, VARIANT_BOOL send,
                           ULONGLONG create, ULONGLONG transmit) override {
        return Call(monitor_, [&](wire::Monitor::Client& cap) {
            auto req = cap.newDataMessageRequest();
            req.setConnection(connection);
            WriteBstr(req.initMessage(), message);
            req.setMsgId(msg_id);
            req.setSend(send);
            req.setTmCreate(create);
            req.setTmTrnsmt(transmit);
            return req;
        });
    }
    HRESULT NewUser(BSTR machine, LONG state) override {
        return Call(monitor_, [&](wire::Monitor::Client& cap) {
            auto req = cap.newUserRequest();
            WriteBstr(req.initMachine(), machine);
            req.setState(state);
            return req;
        });
    }
    HRESULT NewKOVError(BSTR error, HRESULT hr) override {
        return Call(monitor_, [&](wire::Monitor::Client& cap) {
            auto req = cap.newKOVErrorRequest();
            WriteBstr(req.initError(), error);
            req.setHr(hr);
            return req;
        });
    }

private:
    // Shared path of all six callbacks. With no capability it returns E_NOINTERFACE without
    // sending anything. Otherwise CallBack gets a step that builds the request from box->cap,
    // sends it, and fills the Outcome from the answer through ReadOutcome; the result is
    // CallBack's HRESULT.
    template <class T, class Build> HRESULT Call(const LoopOwned<CapBox<T>>& box, Build build) {
        if (!box)
            return E_NOINTERFACE;
        Outcome out;
        return CallBack(
            *link_,
            [&](Outcome& o) {
                auto req = build(box->cap);
                return req.send().then([&o](auto&& response) { ReadOutcome(response, o); });
            },
            out);
    }

    std::shared_ptr<CallbackLink> link_;
    // Empty when the client's object offered no IReport; monitor_ is empty likewise when it
    // offered no IMonitor.
    LoopOwned<CapBox<wire::Report>> report_;
    LoopOwned<CapBox<wire::Monitor>> monitor_;
};

// The client's export of its own callback object; the server's calls run on the
// client's worker threads.
class ReportExport final : public wire::Report::Server {
public:
    // object_ is the client's local IReport; site_ is the CallSite that each Dispatch runs its
    // work through.
    ReportExport(ComPtr<IReport> object, CallSite site)
        : object_(std::move(object)), site_(std::move(site)) {}

    // Every parameter is copied into the work lambda, the message as a Bstr via ReadBstr, because
    // the work runs on a worker thread rather than in this handler.
    kj::Promise<void> newCTCIMessage(NewCTCIMessageContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = object_, c = p.getConnection(), text = ReadBstr(p.getMessage()),
             id = p.getMsgId(), tc = p.getTmCreate(), tt = p.getTmTrnsmt()](Outcome&) {
                return obj->NewCTCIMessage(c, text.Get(), id, tc, tt);
            },
            Reply(context));
    }
    kj::Promise<void> newKOVMessage(NewKOVMessageContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = object_, text = ReadBstr(p.getMessage())](Outcome&) {
                return obj->NewKOVMessage(text.Get());
            },
            Reply(context));
    }

private:
    ComPtr<IReport> object_;
    CallSite site_;
};

// The IMonitor counterpart of ReportExport, with one handler for each of the four callbacks.
class MonitorExport final : public wire::Monitor::Server {
public:
    MonitorExport(ComPtr<IMonitor> object, CallSite site)
        : object_(std::move(object)), site_(std::move(site)) {}

    kj::Promise<void> newCCMMessage(NewCCMMessageContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = object_, c = p.getConnection(), text = ReadBstr(p.getMessage()),
             send = p.getSend(),
             t = p.getTime()](Outcome&) { return obj->NewCCMMessage(c, text.Get(), send, t); },
            Reply(context));
    }
    kj::Promise<void> newDataMessage(NewDataMessageContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = object_, c = p.getConnection(), text = ReadBstr(p.getMessage()),
             id = p.getMsgId(), send = p.getSend(), tc = p.getTmCreate(), tt = p.getTmTrnsmt()](
                Outcome&) { return obj->NewDataMessage(c, text.Get(), id, send, tc, tt); },
            Reply(context));
    }
    kj::Promise<void> newUser(NewUserContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = object_, text = ReadBstr(p.getMachine()), state = p.getState()](Outcome&) {
                return obj->NewUser(text.Get(), state);
            },
            Reply(context));
    }
    kj::Promise<void> newKOVError(NewKOVErrorContext context) override {
        auto p = context.getParams();
        return Dispatch<Outcome>(
            site_,
            [obj = object_, text = ReadBstr(p.getError()), hr = p.getHr()](Outcome&) {
                return obj->NewKOVError(text.Get(), hr);
            },
            Reply(context));
    }

private:
    ComPtr<IMonitor> object_;
    CallSite site_;
};

} // namespace

// A null Sink gives a null pointer, so the server's object is registered with no callback. An
// object Sink always gives a SinkProxy, even with neither capability; such a proxy answers only
// IUnknown, so a query for IMonitor on it fails.
ComPtr<IUnknown> MakeSinkProxy(wire::Sink::Reader sink, std::shared_ptr<CallbackLink> link) {
    if (!sink.isObject())
        return nullptr;
    auto object = sink.getObject();
    std::optional<wire::Report::Client> report;
    std::optional<wire::Monitor::Client> monitor;
    if (object.hasReport())
        report.emplace(object.getReport());
    if (object.hasMonitor())
        monitor.emplace(object.getMonitor());
    auto proxy = SinkProxy::Create(std::move(report), std::move(monitor), std::move(link));
    ComPtr<IUnknown> unknown;
    // QueryInterface adds the reference that unknown holds, giving the proxy's IUnknown identity.
    proxy->QueryInterface(IUnknown::iid, unknown.PutVoid());
    return unknown;
}

// present records that an object was passed at all, apart from what it answers for, and a failed
// query leaves its pointer null. For example, an object offering only IMonitor gives present true,
// report null and monitor set.
SinkRefs SinkOf(IUnknown* object) {
    SinkRefs refs;
    if (object) {
        refs.present = true;
        object->QueryInterface(IReport::iid, refs.report.PutVoid());
        object->QueryInterface(IMonitor::iid, refs.monitor.PutVoid());
    }
    return refs;
}

// Without an object the Sink is written as null. With one, the object branch is written even when
// both pointers are null, so the server gets a proxy whose IReport and IMonitor queries fail
// rather than no object at all. Each interface present gets its own export, sharing the caller's
// CallSite.
void WriteSink(wire::Sink::Builder out, const SinkRefs& sink, const CallSite& site) {
    if (!sink.present) {
        out.setNull();
        return;
    }
    auto object = out.initObject();
    if (sink.report)
        object.setReport(kj::heap<ReportExport>(sink.report, site));
    if (sink.monitor)
        object.setMonitor(kj::heap<MonitorExport>(sink.monitor, site));
}

} // namespace mvr4::server::remote
