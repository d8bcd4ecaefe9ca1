// OutboundLink's interface methods: settings, the network thread's start and stop, and the
// commands that routed messages become.
#include "components/listeners/client_listener.h"

#include "platform/com/guarded.h"

namespace mvr::listeners {

namespace {

void EndMessage(ISMessage* message) {
    if (message) {
        message->Terminate();
        message->Release();
    }
}

} // namespace

ClientCore::~ClientCore() = default;

HRESULT ClientCore::Initialize(IConfigAndReport* config, BSTR scheduler, BSTR key, ILRHook* hook,
                               BSTR* comp_id, BSTR* sub_id) {
    if (!comp_id || !sub_id || !hook)
        return E_INVALIDARG;
    if (thread_.joinable())
        StopThread();
    reports_.Attach(ComPtr<IConfigAndReport>(config), std::u16string(BstrView(scheduler)));
    ListenerSettings settings;
    if (const HRESULT hr = ReadSettings(ListenerKind::outbound, config, BstrView(scheduler),
                                        BstrView(key), reports_, settings);
        FAILED(hr))
        return hr;
    settings_ = std::move(settings);
    timeout_ms_ = settings_.timeout_ms;
    hook_ = ComPtr<ILRHook>(hook);

    DWORD error = 0;
    stop_ = sync::Event::Create(sync::ResetMode::manual, false, &error);
    if (stop_)
        done_ = sync::Event::Create(sync::ResetMode::manual, false, &error);
    if (done_)
        commands_ = sync::Semaphore::Create(0, 65536, &error);
    HRESULT hr = S_OK;
    if (!commands_) {
        hr = HRESULT_FROM_WIN32(error);
    } else {
        try {
            framer_.Configure(settings_.header_size, settings_.header_included);
            send_pending_ = false;
            thread_ = std::thread([self = shared_from_this()] { self->Run(); });
        } catch (const std::system_error& e) {
            hr = HRESULT_FROM_WIN32(static_cast<DWORD>(e.code().value()));
        }
    }
    if (FAILED(hr)) {
        stop_.reset();
        done_.reset();
        commands_.reset();
        state_id_ = 5;
        Fatal(hr, u"OutboundLink::Initialize()");
        return hr;
    }
    *comp_id = Bstr(settings_.comp_id).Detach();
    *sub_id = Bstr(settings_.sub_id).Detach();
    return S_OK;
}

// Stops the network thread within kStopBoundMs. A thread that does not end in time is let
// go (it holds its own reference to this core and ends at its next bounded wait); none is
// ever killed.
HRESULT ClientCore::StopThread() {
    if (!thread_.joinable())
        return S_OK;
    stop_->Set();
    if (done_->Wait(kStopBoundMs) == WAIT_OBJECT_0) {
        thread_.join();
        return S_OK;
    }
    reports_.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"Terminate",
                   u"Problem terminating the running thread.");
    thread_.detach();
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

void ClientCore::DropQueued() {
    std::deque<ClientCommand> left;
    {
        const std::lock_guard lock(queue_mutex_);
        left.swap(queue_);
    }
    for (const auto& command : left)
        EndMessage(command.message);
}

HRESULT ClientCore::Terminate() {
    reports_.Trace(u"Terminate", u"Start Termination");
    if (SUCCEEDED(StopThread())) {
        // The thread has ended: what it owned may be closed here.
        TCPDisconnect();
        DropQueued();
    }
    reports_.Trace(u"Terminate", u"End Termination");
    return S_OK;
}

void ClientCore::Queue(ClientCommand command) {
    const std::lock_guard lock(queue_mutex_);
    queue_.push_back(command);
    if (commands_)
        commands_->Release(1);
}

HRESULT ClientCore::NewMessage(ISMessage* message) {
    if (state_id_ == 5) {
        const HRESULT last = last_error_;
        if (FAILED(last))
            return last;
        last_error_ = E_FAIL;
        return E_FAIL;
    }
    if (!message)
        return E_INVALIDARG;
    if (!commands_)
        return E_UNEXPECTED;
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    if (const HRESULT hr = message->get_Type(&type); FAILED(hr)) {
        reports_.Error(hr, u"NewMessage", u"ISMessage::get_Type error.");
        state_id_ = 5;
        last_error_ = hr;
        return hr;
    }
    if (type == INIT_MESSAGE_TYPE || (type == LOGON_MESSAGE_TYPE && !has_socket_)) {
        reports_.Trace(u"NewMessage", u"INIT_MESSAGE");
        {
            const std::lock_guard lock(queue_mutex_);
            if (state_id_ != 2) {
                queue_.push_back({type, ClientCommandKind::connect, nullptr});
                state_id_ = 2;
                commands_->Release(1);
            }
        }
        if (type == INIT_MESSAGE_TYPE)
            return S_OK;
    }
    if (type == TERM_MESSAGE_TYPE) {
        reports_.Trace(u"NewMessage", u"TERM_MESSAGE_TYPE");
        Queue({type, ClientCommandKind::disconnect, nullptr});
        return S_OK;
    }
    reports_.Trace(u"NewMessage", u"NEW_MESSAGE");
    Queue({type, ClientCommandKind::send, message});
    if (type == LOGOUT_MESSAGE_TYPE) {
        reports_.Trace(u"NewMessage", u"LOGOUT_MESSAGE_TYPE");
        Queue({type, ClientCommandKind::disconnect, nullptr});
    }
    return S_OK;
}

void ClientCore::Pause() {
    saved_state_ = state_id_.load();
    state_id_ = 4;
}

void ClientCore::Continue() {
    state_id_ = saved_state_.load();
}

CClientListener::~CClientListener() {
    Guarded([&] { return core_->Terminate(); });
}

HRESULT CClientListener::Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, BSTR bsConfClsid,
                                    ILRHook* pILRHook, BSTR* bsCompID, BSTR* bsSubID) {
    return Guarded([&] {
        return core_->Initialize(pIConfRep, bsScheduler, bsConfClsid, pILRHook, bsCompID, bsSubID);
    });
}

HRESULT CClientListener::Terminate() {
    const HRESULT hr = Guarded([&] { return core_->Terminate(); });
    return hr == DISP_E_EXCEPTION ? hr : S_OK;
}

HRESULT CClientListener::NewMessage(ISMessage* pISMessage) {
    return Guarded([&] { return core_->NewMessage(pISMessage); });
}

HRESULT CClientListener::Pause() {
    core_->Pause();
    return S_OK;
}

HRESULT CClientListener::Continue() {
    core_->Continue();
    return S_OK;
}

HRESULT CClientListener::get_StateId(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = core_->StateId();
    return S_OK;
}

HRESULT CClientListener::get_Timeout(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = static_cast<LONG>(core_->Timeout());
    return S_OK;
}

HRESULT CClientListener::put_Timeout(LONG newVal) {
    core_->SetTimeout(static_cast<DWORD>(newVal));
    return S_OK;
}

HRESULT CClientListener::get_CompID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    return Guarded([&] {
        *pVal = Bstr(core_->Settings().comp_id).Detach();
        return S_OK;
    });
}

HRESULT CClientListener::get_SubID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    return Guarded([&] {
        *pVal = Bstr(core_->Settings().sub_id).Detach();
        return S_OK;
    });
}

HRESULT CClientListener::get_Name(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    return Guarded([&] {
        *pVal = Bstr(core_->Settings().name).Detach();
        return S_OK;
    });
}

HRESULT CClientListener::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IListener::iid ? S_OK : S_FALSE;
}

} // namespace mvr::listeners
