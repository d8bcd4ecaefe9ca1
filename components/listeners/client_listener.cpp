// OutboundLink's interface methods: settings, the network thread's start and stop, and the
// commands that routed messages become.
#include "components/listeners/client_listener.h"

namespace mvr::listeners {

ClientCore::~ClientCore() = default;

// May be called again: it first stops any running thread, then reads the settings again, creates a
// new stop event and command semaphore, and starts a new thread.
HRESULT ClientCore::Initialize(IConfigAndReport* config, BSTR scheduler, BSTR key, ILRHook* hook,
                               BSTR* comp_id, BSTR* sub_id) {
    // Checked before anything is stopped, so a call with bad arguments leaves a running listener
    // as it is.
    if (!comp_id || !sub_id || !hook)
        return E_INVALIDARG;
    // A thread let go still uses everything here: nothing is replaced under it.
    if (const HRESULT hr = StopThread(); FAILED(hr))
        return hr;
    if (const HRESULT hr =
            AttachAndRead(ListenerKind::outbound, config, scheduler, key, reports_, settings_);
        FAILED(hr))
        return hr;
    timeout_ms_ = settings_.timeout_ms;
    hook_ = ComPtr<ILRHook>(hook);

    DWORD error = 0;
    // Manual reset, so once set the stop stays visible to every later wait in Pass and to Run's
    // check after its loop.
    stop_ = sync::Event::Create(sync::ResetMode::manual, false, &error);
    // The semaphore is created only when the event was, so a null commands_ covers both failures,
    // and error holds the failing code.
    if (stop_)
        commands_ = sync::Semaphore::Create(0, 65536, &error);
    HRESULT hr = S_OK;
    if (!commands_) {
        hr = HRESULT_FROM_WIN32(error);
    } else {
        framer_.Configure(settings_.header_size, settings_.header_included);
        send_pending_ = false;
        // The thread holds a shared pointer to this core, so the core outlives a thread that
        // StopThread stopped waiting for.
        if (!thread_.Start([self = shared_from_this()] { self->Run(); }))
            hr = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
    // On failure the state becomes 5 and no semaphore is left, so NewMessage refuses every later
    // message.
    if (FAILED(hr)) {
        stop_.reset();
        commands_.reset();
        state_id_ = 5;
        Fatal(hr, u"OutboundLink::Initialize()");
        return hr;
    }
    *comp_id = Bstr(settings_.comp_id).Detach();
    *sub_id = Bstr(settings_.sub_id).Detach();
    return S_OK;
}

// Stops the network thread within kStopBoundMs.
HRESULT ClientCore::StopThread() {
    // The stop event is the first object in each Pass wait, so it wins over queued commands and
    // socket events.
    if (stop_)
        stop_->Set();
    return thread_.Stop(kStopBoundMs, reports_);
}

// The queue is swapped out under the lock and its messages are ended outside it, so EndMessage
// never runs while queue_mutex_ is held.
void ClientCore::Close() {
    TCPDisconnect();
    std::deque<ClientCommand> left;
    {
        const std::lock_guard lock(queue_mutex_);
        left.swap(queue_);
    }
    for (const auto& command : left)
        EndMessage(command.message);
}

// Close runs here only when the thread ended within the bound. Otherwise the thread's own Close in
// Run does that work.
HRESULT ClientCore::Terminate() {
    reports_.Trace(u"Terminate", u"Start Termination");
    // A thread let go, now or by an earlier stop, closes what it owns itself as it ends.
    if (SUCCEEDED(StopThread()))
        Close();
    reports_.Trace(u"Terminate", u"End Termination");
    return S_OK;
}

// The push and the Release happen under the same lock, so each command pushed gets its signal.
// With no semaphore the command stays queued until Close ends it.
void ClientCore::Queue(ClientCommand command) {
    const std::lock_guard lock(queue_mutex_);
    queue_.push_back(command);
    if (commands_)
        commands_->Release(1);
}

// A message is refused before Initialize has succeeded and in state 5.
HRESULT ClientCore::NewMessage(ISMessage* message) {
    if (state_id_ == 5 || !commands_) {
        // A message refused is ended here; INIT and TERM stay with their maker.
        EndRefused(message);
        // With no semaphore and not in state 5, Initialize never succeeded: the result is
        // E_UNEXPECTED for a message and E_INVALIDARG for null.
        if (!commands_ && state_id_ != 5)
            return message ? E_UNEXPECTED : E_INVALIDARG;
        // Otherwise the recorded error is returned. With none recorded, E_FAIL is recorded and
        // returned, so later refusals also return E_FAIL.
        const HRESULT last = last_error_;
        if (FAILED(last))
            return last;
        last_error_ = E_FAIL;
        return E_FAIL;
    }
    if (!message)
        return E_INVALIDARG;
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    if (const HRESULT hr = message->get_Type(&type); FAILED(hr)) {
        reports_.Error(hr, u"NewMessage", u"ISMessage::get_Type error.");
        state_id_ = 5;
        last_error_ = hr;
        return hr;
    }
    // A Logon with no socket also starts a connection. Its connect command is queued ahead of its
    // send, so TCPNewMessage keeps the Logon pending until Connected writes it.
    if (type == INIT_MESSAGE_TYPE || (type == LOGON_MESSAGE_TYPE && !has_socket_)) {
        reports_.Trace(u"NewMessage", u"INIT_MESSAGE");
        {
            const std::lock_guard lock(queue_mutex_);
            // A second INIT while the state is 2 queues nothing. The state is set under the queue
            // lock, so two callers cannot both queue a connect.
            if (state_id_ != 2) {
                queue_.push_back({type, ClientCommandKind::connect, nullptr});
                state_id_ = 2;
                commands_->Release(1);
            }
        }
        if (type == INIT_MESSAGE_TYPE)
            return S_OK;
    }
    // TERM only disconnects, and nothing is sent for it.
    if (type == TERM_MESSAGE_TYPE) {
        reports_.Trace(u"NewMessage", u"TERM_MESSAGE_TYPE");
        Queue({type, ClientCommandKind::disconnect, nullptr});
        return S_OK;
    }
    reports_.Trace(u"NewMessage", u"NEW_MESSAGE");
    Queue({type, ClientCommandKind::send, message});
    // The Logout's send is queued before its disconnect, so TCPDisconnect drains the Logout out of
    // the socket before closing.
    if (type == LOGOUT_MESSAGE_TYPE) {
        reports_.Trace(u"NewMessage", u"LOGOUT_MESSAGE_TYPE");
        Queue({type, ClientCommandKind::disconnect, nullptr});
    }
    return S_OK;
}

// Pause records the current state and sets 4, and Continue puts the recorded state back.
void ClientCore::Pause() {
    saved_state_ = state_id_.load();
    state_id_ = 4;
}

void ClientCore::Continue() {
    state_id_ = saved_state_.load();
}

} // namespace mvr::listeners
