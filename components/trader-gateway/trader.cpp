#include "components/trader-gateway/trader.h"

#include "components/trader-gateway/remote_link.h"
#include "platform/com/activation.h"
#include "platform/com/guarded.h"
#include "platform/debug/output.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "platform/time/filetime.h"

#include <pwd.h>
#include <unistd.h>

namespace mvr::trader {

thread_local bool CKOV5_Trader::restoring_ = false;

namespace {

constexpr std::u16string_view kInitialize = u"Initialize";
constexpr std::size_t kMaxName = 260;
// The domain of an account whose lookup fails.
constexpr std::u16string_view kUnknownDomain = u"@@@";

void Checkpoint(int n) {
    debug::Output(text::FormatW(u"CKOV5_Trader::Initialize(%d)", n));
}

HRESULT LastErrorResult() {
    return HRESULT_FROM_WIN32(errno ? static_cast<DWORD>(errno) : ERROR_INVALID_FUNCTION);
}

} // namespace

CKOV5_Trader::CKOV5_Trader(LinkFactory link_factory, std::size_t waiting)
    : link_factory_(std::move(link_factory)), gateway_(waiting, kGatewayWait, [this] { Wake(); }) {}
CKOV5_Trader::CKOV5_Trader() : CKOV5_Trader({}, kMaxWaiting) {}

CKOV5_Trader::~CKOV5_Trader() {
    // The last reference was a thread's own: it ends right after this.
    StopGatewayCalls();
    StopWorker();
}

void CKOV5_Trader::Report(Severity severity, HRESULT code, std::u16string_view function,
                          std::u16string_view text, std::u16string_view module) const {
    if (!config_) {
        debug::Output(text);
        return;
    }
    config_->Report(severity, code, Bstr(scheduler_).Get(), Bstr(module).Get(),
                    Bstr(function).Get(), Bstr(text).Get());
}

void CKOV5_Trader::ClientReport(Severity severity, HRESULT code, std::u16string_view function,
                                std::u16string_view text, std::string_view kind,
                                std::u16string_view detail) const {
    if (const auto report = client_reports_.Admit(
            kind, detail, {severity, code, std::u16string(function), std::u16string(text)}))
        Report(severity, report->code, report->function, report->text);
    else
        Trace(function, text);
}

void CKOV5_Trader::SayHeldBack(bool all) const {
    const auto now = eventlog::ThrottledReports::Now();
    for (auto* reports : {&client_reports_, &refusals_})
        for (const auto& report : reports->TakeUnsaid(now, all))
            Report(static_cast<Severity>(report.severity), report.code, report.function,
                   report.text);
}

void CKOV5_Trader::Fatal(HRESULT code, std::u16string_view text) {
    state_ = kError;
    if (hook_)
        hook_->FatalError(code, Bstr(text).Get());
}

std::uint64_t CKOV5_Trader::Now() const {
    return time::NowFileTime();
}

OwnedMessage CKOV5_Trader::MakeMessage(MessageType type, MessageSide side,
                                       std::u16string_view name) const {
    ComPtr<ISMessage> message;
    const HRESULT made =
        message_factory_
            ? message_factory_->CreateInstance(nullptr, ISMessage::iid, message.PutVoid())
            : CoCreateInstance(settings_.message_class, nullptr, CLSCTX_ALL, ISMessage::iid,
                               message.PutVoid());
    if (FAILED(made) || !message)
        return {};
    if (FAILED(message->Initialize(config_.Get(), Bstr(scheduler_).Get(), type, side,
                                   Bstr(name).Get(), 32, Bstr(kClsidText).Get())))
        return {}; // the ComPtr releases the one reference it holds
    return OwnedMessage(message.Detach());
}

HRESULT CKOV5_Trader::ReadIdentity() {
    char host[kMaxName + 1] = {};
    if (::gethostname(host, kMaxName) != 0) {
        const HRESULT hr = LastErrorResult();
        Error(hr, kInitialize, u"GetComputerName error.");
        return hr;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        const HRESULT hr = LastErrorResult();
        Error(hr, kInitialize, u"GetUserName error.");
        return hr;
    }
    real_user_ = text::FromUtf8(found->pw_name);
    // Local accounts belong to this machine; the domain is its name.
    real_domain_ = host[0] ? text::FromUtf8(host) : std::u16string(kUnknownDomain);
    machine_label_ = text::FromUtf8(host) + u"_" + scheduler_;
    return S_OK;
}

HRESULT CKOV5_Trader::Initialize(IConfigAndReport* config, BSTR bsScheduler, ILRHook* hook,
                                 BSTR* bsCompID, BSTR* bsUbID) {
    Checkpoint(1);
    if (const HRESULT hr = EndRun(); FAILED(hr))
        return hr;
    if (!config || !hook || !bsCompID || !bsUbID)
        return E_INVALIDARG;
    // From here on a Terminate from another thread asks this start to end.
    Phase phase = phase_.load();
    do {
        if (phase == Phase::stop_asked) {
            phase_ = Phase::ended;
            return E_ABORT;
        }
    } while (!phase_.compare_exchange_weak(phase, Phase::starting));
    const HRESULT hr = StartRun(config, bsScheduler, hook, bsCompID, bsUbID);
    if (Phase starting = Phase::starting; phase_.compare_exchange_strong(starting, Phase::ended))
        return hr;
    phase_ = Phase::ended;
    EndRun(); // what the start began ends with it
    Trace(kInitialize, u"Terminated while it started: the start is ended.");
    return E_ABORT;
}

HRESULT CKOV5_Trader::StartRun(IConfigAndReport* config, BSTR bsScheduler, ILRHook* hook,
                               BSTR* bsCompID, BSTR* bsUbID) {
    return Guarded([&]() -> HRESULT {
        config_ = ComPtr<IConfigAndReport>(config);
        hook_ = ComPtr<ILRHook>(hook);
        scheduler_ = std::u16string(BstrView(bsScheduler));
        Trace(kInitialize, u"Initialize Start ...");
        // A call an earlier run left under way still uses the link: none may replace it yet.
        if (gateway_running_) {
            Error(RPC_E_CALL_REJECTED, kInitialize,
                  u"A call to the gateway of the earlier run is still under way.");
            return RPC_E_CALL_REJECTED;
        }
        Checkpoint(2);
        settings_ = Settings{};
        SettingsFailure failure;
        const HRESULT read = ReadSettings(
            config, scheduler_, settings_, failure,
            [&](HRESULT code, std::u16string_view text) { Error(code, kInitialize, text); });
        if (FAILED(read)) {
            Error(read, kInitialize, failure.text);
            return read;
        }
        Checkpoint(3);
        message_factory_.Reset();
        CoGetClassObject(settings_.message_class, CLSCTX_ALL, nullptr, IClassFactory::iid,
                         message_factory_.PutVoid());
        input_offset_ = settings_.input_offset;
        output_offset_ = settings_.output_offset;
        last_secondary_order_id_ = settings_.last_secondary_order_id;
        ComPtr<IProtocol> codec;
        if (const HRESULT hr = CoCreateInstance(settings_.codec_class, nullptr, CLSCTX_ALL,
                                                IProtocol::iid, codec.PutVoid());
            FAILED(hr)) {
            Error(hr, kInitialize, u"IProtocol.CoCreateInstance(PROTOCOL_CLSID_WSTR) error.");
            return hr;
        }
        if (const HRESULT hr = codec->Initialize(config, bsScheduler); FAILED(hr)) {
            Error(hr, kInitialize, u"IProtocol::Initialize error.");
            return hr;
        }
        codec_ = codec;
        Checkpoint(4);
        if (const HRESULT hr = ReadIdentity(); FAILED(hr))
            return hr;
        Checkpoint(5);
        *bsCompID = Bstr(settings_.comp_id).Detach();
        *bsUbID = Bstr(settings_.sub_id).Detach();
        Checkpoint(6);
        if (const HRESULT hr = ReadPreviousState(); FAILED(hr))
            return hr;
        // Stored before the INIT below, which numbers and logs them.
        SettleAtStart();
        Checkpoint(7);
        // The gateway is reached over the remote-object layer: a server without client
        // settings is this machine's gateway when it names this machine, and otherwise
        // fails the registration with the layer's reason.
        const LinkFactory factory = link_factory_ ? link_factory_ : LinkFactory(&RemoteLink::Make);
        link_ = std::make_unique<CallChain>(factory(*this), [this] { Heard(); });
        SetCatchUpGate(link_->CatchUp());
        HRESULT built = S_OK;
        for (auto [type, control] : {std::pair{INIT_MESSAGE_TYPE, &init_message_},
                                     std::pair{TERM_MESSAGE_TYPE, &term_message_}}) {
            OwnedMessage made;
            if (*control || FAILED(built = MVRInitTerm(type, made)))
                continue;
            ISMessage* raw = made.Release();
            raw->Terminate(); // from here on the control message's one reference owns it
            *control = std::make_unique<ControlMessage>(ComPtr<ISMessage>::Adopt(raw));
        }
        if (FAILED(built)) {
            // Without its INIT and TERM the trader cannot start or stop its listeners.
            Error(built, kInitialize, u"Initialization error.");
            state_ = kError;
            return built;
        }
        Checkpoint(8);
        state_ = kNotSynchronised;
        if (settings_.auto_connect) {
            link_->BeginChain();
            LinkCheck();
        }
        Checkpoint(9);
        // The INIT goes to the host now: it holds what a component hands over while the
        // components are created and routes it once they stand, so the listeners are open
        // when the host's start returns. The worker hands it over again if the host refused.
        Record init;
        init.kind = RecordKind::control;
        init.type = INIT_MESSAGE_TYPE;
        Pass pass = Pass::next;
        const bool handed = SUCCEEDED(DeliverControl(init, pass));
        for (const auto start : {&CKOV5_Trader::StartWorker, &CKOV5_Trader::StartGatewayCalls}) {
            if (const HRESULT hr = (this->*start)(); FAILED(hr)) {
                state_ = kError;
                Error(hr, kInitialize, u"Cannot create thread.");
                return hr;
            }
        }
        Checkpoint(10);
        if (!handed)
            PushControl(INIT_MESSAGE_TYPE);
        Checkpoint(11);
        Trace(kInitialize, u"Initialize End ...");
        return S_OK;
    });
}

HRESULT CKOV5_Trader::StartWorker() {
    // The worker holds a reference, so a worker left behind never outlives the object.
    return worker_.Start([self = ComPtr<CKOV5_Trader>(this)] { self->WorkerMain(); })
               ? S_OK
               : HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
}

void CKOV5_Trader::StopWorker() {
    // No thread is killed: a worker stuck in a call keeps its reference to the trader and
    // ends when the call returns, seeing the terminated state.
    if (!worker_.StopWithin(std::chrono::milliseconds(kWorkerStopMs)))
        Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"Terminate",
              u"The worker thread did not stop within 10000 ms; it is left to end by itself.");
}

HRESULT CKOV5_Trader::Terminate(VARIANT_BOOL) {
    // During a start, or before the first, it only asks the start to end: until Initialize
    // returns, what the trader holds is the start's.
    for (Phase phase = phase_.load(); phase == Phase::fresh || phase == Phase::starting;) {
        if (phase_.compare_exchange_weak(phase, Phase::stop_asked))
            return S_OK;
    }
    return EndRun();
}

HRESULT CKOV5_Trader::EndRun() {
    Trace(u"Terminate", u"Terminate Start ...");
    const HRESULT hr = Guarded([&]() -> HRESULT {
        if (worker_.Running()) {
            // What waits for the gateway is refused first, while the worker still hands the
            // refusals to the host; the gateway thread releases the link as it ends.
            StopGatewayCalls();
            // The worker hands over what is queued and then the TERM once it sees the state.
            state_ = kTerminated;
            Wake();
            StopWorker();
            // The log stays mapped until the trader goes: a client message still being
            // handled on the routing thread may be logging.
        }
        SayHeldBack(true);
        return S_OK;
    });
    if (FAILED(hr))
        Error(DISP_E_EXCEPTION, u"Terminate", u"Exception error.");
    Trace(u"Terminate", u"Terminate End...");
    return S_OK;
}

HRESULT CKOV5_Trader::get_CompID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = State() == kCreated && settings_.comp_id.empty() ? nullptr
                                                             : Bstr(settings_.comp_id).Detach();
    return S_OK;
}

HRESULT CKOV5_Trader::get_SubID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal =
        State() == kCreated && settings_.sub_id.empty() ? nullptr : Bstr(settings_.sub_id).Detach();
    return S_OK;
}

HRESULT CKOV5_Trader::get_Name(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = Bstr(settings_.trader_name).Detach();
    return S_OK;
}

void CKOV5_Trader::HostRoutes() {
    if (!host_ready_.exchange(true))
        Wake();
}

HRESULT CKOV5_Trader::get_StateId(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = State();
    HostRoutes();
    return S_OK;
}

} // namespace mvr::trader
