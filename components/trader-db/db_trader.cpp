/*
 * Runs the database trader. Initialize reads the settings, completes the five statements, makes
 * the codec, connects two database clients and starts a GET and a PUT thread. NewMessages copies
 * each incoming message into a store entry, queues it under queue_mutex_ and releases one
 * named-semaphore count per queued entry for the PUT thread. The host's first StateId read after
 * Initialize sends an INIT to each listener and then sets host_ready_, before which the GET thread
 * does not fetch. Terminate stops both threads with an event and client interrupts, joins them and
 * drops whatever is still queued.
 */
#include "components/trader-db/db_trader.h"

#include "components/trader-db/field_cutter.h"
#include "components/trader-db/statement_text.h"
#include "components/trader-db/trader_class.h"
#include "db/pg_client.h"
#include "interfaces/message_route.h"
#include "platform/com/variant.h"
#include "platform/debug/output.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <algorithm>
#include <chrono>

namespace mvr::dbtrader {
namespace {

constexpr LONG kRunning = 3, kPaused = 4, kError = 5, kStopped = 1;
constexpr LONG kSemaphoreMax = 65536;

} // namespace

// Every trader of one scheduler gets the same name, so a run can open a semaphore left by an
// earlier one; Start drains such counts.
std::string SemaphoreName(std::string_view scheduler) {
    return std::string(scheduler) + "_DbTrader_ZARIX";
}

CDbTrader::CDbTrader(ClientFactory factory) : factory_(std::move(factory)) {}
// Start calls the factory twice, once for the GET client and once for the PUT client.
CDbTrader::CDbTrader() : CDbTrader([] { return std::make_unique<db::PgClient>(); }) {}
CDbTrader::~CDbTrader() {
    // With no thread running, Terminate returns at once, so destroying a never-started object only
    // traces.
    Terminate(VARIANT_FALSE);
}

void CDbTrader::Report(HRESULT code, std::u16string_view function, std::u16string_view text,
                       std::u16string_view module, Severity severity) {
    // Without a config, only the text reaches the debugger; the code, severity, module and
    // function are lost.
    if (!config_) {
        ::OutputDebugStringW(std::u16string(text).c_str());
        return;
    }
    config_->Report(severity, code, Bstr(scheduler_).Get(), Bstr(module).Get(),
                    Bstr(function).Get(), Bstr(text).Get());
}

void CDbTrader::Trace(std::u16string_view function, std::u16string_view text) {
    if (!config_) {
        ::OutputDebugStringW(std::u16string(text).c_str());
        return;
    }
    config_->Report(TRACE_SEVERITY, 0, Bstr(scheduler_).Get(), Bstr(u"DbTrader").Get(),
                    Bstr(function).Get(), Bstr(text).Get());
}

void CDbTrader::Fail(HRESULT code, std::u16string_view text) {
    // StartListeners refuses to run in this state, so a failed trader sends no INITs.
    state_ = kError;
    if (hook_)
        hook_->FatalError(code, Bstr(text).Get());
}

DWORD CDbTrader::Pause_ms() const {
    // Never less than kMinPauseMs, even when the configured timeout is zero.
    return std::max<DWORD>(settings_.timeout_ms, kMinPauseMs);
}

HRESULT CDbTrader::Initialize(IConfigAndReport* config, BSTR bsScheduler, ILRHook* hook,
                              BSTR* bsCompID, BSTR* bsUbID) {
    Trace(u"Initialize", u"DbTrader::Initialize Start ...");
    if (!config || !hook || !bsCompID || !bsUbID)
        return E_INVALIDARG;
    // Initializing a running or failed object again first tears the old run down.
    if (state_ != kStopped || get_thread_.joinable() || put_thread_.joinable())
        Terminate(VARIANT_FALSE);
    config_ = ComPtr<IConfigAndReport>(config);
    hook_ = ComPtr<ILRHook>(hook);
    scheduler_ = std::u16string(BstrView(bsScheduler));
    scheduler8_ = text::Narrow(scheduler_);
    // The limit applies to the narrowed bytes, from which SemaphoreName builds the semaphore's
    // name.
    if (scheduler8_.size() > kMaxSchedulerName) {
        Report(E_INVALIDARG, u"Initialize", u"The scheduler name is longer than 127 bytes.");
        return E_INVALIDARG;
    }
    SettingsFailure failure;
    if (const HRESULT hr = ReadSettings(config, scheduler_, settings_, failure); FAILED(hr)) {
        Report(hr, u"Initialize", failure.text);
        return hr;
    }
    // Each statement is completed with its own list of sizes; for example, the GET statement takes
    // three: 128, 4000 and 256.
    struct Completion {
        const std::string* format;
        std::string* out;
        std::initializer_list<int> sizes;
        std::u16string_view name;
    };
    const Completion completions[] = {
        {&settings_.initialize, &statements_.initialize, {128}, u"OraInitialize"},
        {&settings_.terminate, &statements_.terminate, {128}, u"OraTerminate"},
        {&settings_.get_message, &statements_.get_message, {128, 4000, 256}, u"OraGetMessage"},
        {&settings_.put_message, &statements_.put_message, {128, 512, 128, 512}, u"OraPutMessage"},
        {&settings_.keep_alive, &statements_.keep_alive, {128, 512, 128, 512}, u"OraKeepAlive"},
    };
    // The first statement refused stops Initialize; those completed before it stay in statements_.
    for (const auto& c : completions) {
        auto done = CompleteStatement(*c.format, c.sizes);
        if (const auto* error = std::get_if<StatementError>(&done)) {
            Report(E_INVALIDARG, u"Initialize",
                   text::FormatW(u"The statement %s is refused: %s.", std::u16string(c.name),
                                 text::Widen(error->why)));
            return E_INVALIDARG;
        }
        *c.out = std::get<std::string>(std::move(done));
    }
    ComPtr<IProtocol> codec;
    if (const HRESULT hr = CoCreateInstance(settings_.codec_class, nullptr, CLSCTX_ALL,
                                            IProtocol::iid, codec.PutVoid());
        FAILED(hr)) {
        Report(hr, u"Initialize", u"IProtocol.CoCreateInstance(PROTOCOL_CLSID_WSTR) error.");
        return hr;
    }
    if (const HRESULT hr = codec->Initialize(config, bsScheduler); FAILED(hr)) {
        Report(hr, u"Initialize", u"IProtocol::Initialize error.");
        return hr;
    }
    // codec_ is set only once the codec has initialised, so a failed codec is never kept.
    codec_ = codec;
    listener_ids_ = ListenerCompIds(config, scheduler_, text::Widen(settings_.comp_id));
    // The wait comes before Start, which connects both clients.
    WaitOutLastActivity();
    if (const HRESULT hr = Start(); FAILED(hr))
        return hr;
    // Set only after Start succeeded, so the host's next StateId read starts the listeners.
    awaiting_host_ = true;
    *bsCompID = Bstr(text::Widen(settings_.comp_id)).Detach();
    *bsUbID = Bstr(text::Widen(settings_.sub_id)).Detach();
    Trace(u"Initialize", u"DbTrader::Initialize End ...");
    return S_OK;
}

std::int64_t CDbTrader::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An object initialised again talks to the database no sooner than one timeout after its
// last exchange; a new object has had none and starts at once.
void CDbTrader::WaitOutLastActivity() {
    // Zero means no exchange yet. With a 5000 ms timeout and the last exchange 1200 ms ago, this
    // sleeps 3800 ms; a gap of 5000 or more, or a negative one, does not wait.
    const std::int64_t last = last_activity_ms_;
    if (last == 0)
        return;
    const std::int64_t since = NowMs() - last;
    if (since >= 0 && since < static_cast<std::int64_t>(settings_.timeout_ms))
        std::this_thread::sleep_for(std::chrono::milliseconds(settings_.timeout_ms - since));
}

HRESULT CDbTrader::Start() {
    // Reset on each start, so no field of an earlier run's parameters stays.
    connect_ = db::ConnectParams{};
    connect_.service = settings_.service;
    connect_.user = settings_.user;
    connect_.password = settings_.password;
    connect_.application_name = "DbTrader";
    connect_.call_timeout = std::chrono::milliseconds(settings_.statement_timeout_ms);
    // If either client fails to be made or to connect, both are dropped and nothing else is
    // started.
    try {
        get_client_ = factory_();
        put_client_ = factory_();
        get_client_->Connect(connect_);
        put_client_->Connect(connect_);
    } catch (const std::exception& e) {
        // The client's messages never hold the password.
        Report(DISP_E_EXCEPTION, u"Initialize", text::Widen(e.what()), u"MO_Listener");
        get_client_.reset();
        put_client_.reset();
        return DISP_E_EXCEPTION;
    }
    DWORD error = 0;
    // Manual reset keeps the stop set once signalled, so both threads see it.
    stop_ = sync::Event::Create(sync::ResetMode::manual, false, &error);
    auto host_ready = sync::Event::Create(sync::ResetMode::manual, false, &error);
    bool existed = false;
    std::unique_ptr<sync::NamedSemaphore> semaphore;
    // The semaphore is made only if both events exist; `error` holds the code of whichever
    // creation failed.
    if (stop_ && host_ready)
        semaphore = sync::NamedSemaphore::Create(SemaphoreName(scheduler8_), 0, kSemaphoreMax,
                                                 &error, &existed);
    if (!stop_ || !host_ready || !semaphore) {
        Report(HRESULT_FROM_WIN32(error), u"Initialize", u"CreateSemaphore error.");
        stop_.reset();
        get_client_.reset();
        put_client_.reset();
        return HRESULT_FROM_WIN32(error);
    }
    // Counts left by an earlier run that ended without using them would wake the PUT
    // thread for messages that are not there.
    if (existed)
        while (semaphore->TryAcquire()) {
        }
    {
        // Installed under the same lock NewMessages takes, so entries queued while semaphore_ was
        // null get their counts here, once. For example, three waiting entries give Release(3),
        // capped at kSemaphoreMax.
        const std::lock_guard lock(queue_mutex_);
        semaphore_ = std::move(semaphore);
        // What was queued while no semaphore stood has no counts yet: give them.
        if (!queue_.empty())
            semaphore_->Release(
                static_cast<LONG>(std::min<std::size_t>(queue_.size(), kSemaphoreMax)));
    }
    {
        // StartListeners reads host_ready_ under control_mutex_, so it sees either null or a
        // complete event.
        const std::lock_guard lock(control_mutex_);
        host_ready_ = std::move(host_ready);
    }
    // Running before the threads start, so a thread that fails at once leaves its 5 standing.
    state_ = kRunning;
    // Both threads use `this`; Terminate, which the destructor also calls, joins them before the
    // object goes.
    get_thread_ = std::thread([this] { GetThread(); });
    put_thread_ = std::thread([this] { PutThread(); });
    return S_OK;
}

// Runs on the host's thread that reads StateId. The host has routed each INIT before it
// reads StateId again, so by any later Terminate every INIT has reached its listener or
// been dropped by the host. A trader already failed is about to be replaced: it starts
// nothing. The GET thread fetches once the listeners have been started.
void CDbTrader::StartListeners() {
    // The lock is held across the host calls; Terminate takes it to clear started_ and
    // host_ready_, so it cannot do so mid-loop.
    const std::lock_guard lock(control_mutex_);
    if (state_ == kStopped || state_ == kError || !hook_ || !host_ready_)
        return;
    const std::u16string sender = text::Widen(settings_.comp_id);
    for (const auto& target : listener_ids_) {
        std::unique_ptr<ControlMessage> init;
        const ControlAddress address{settings_.message_class, config_.Get(), scheduler_, sender,
                                     target};
        if (const HRESULT hr = MakeListenerInit(address, init); FAILED(hr)) {
            Report(hr, u"StartListeners",
                   text::FormatW(u"The INIT message to listener <%s> could not be made.", target));
            continue;
        }
        Trace(u"StartListeners", text::FormatW(u"DbTrader::StartListeners(INIT to <%s>)", target));
        // started_ keeps each INIT alive after the host has it, until Terminate clears the list.
        ISMessage* handed = init.get();
        started_.push_back(std::move(init));
        // A failed hand-over is reported and the loop goes on. host_ready_ is set below in any
        // case, so the GET thread starts even if some listener got no INIT.
        if (const HRESULT hr = hook_->NewMessages(1, &handed); FAILED(hr))
            Report(hr, u"StartListeners",
                   text::FormatW(u"ILRHook::NewMessages(INIT to <%s>) error.", target));
    }
    host_ready_->Set();
}

HRESULT CDbTrader::Terminate(VARIANT_BOOL) {
    Trace(u"Terminate", u"DbTrader::Terminate Start ...");
    // Cleared first, so a StateId read during or after Terminate starts no listeners.
    awaiting_host_ = false;
    // With no thread to stop, state_ is left as it was.
    if (!get_thread_.joinable() && !put_thread_.joinable()) {
        Trace(u"Terminate", u"DbTrader::Terminate End ...");
        return S_OK;
    }
    {
        // A statement in progress is cancelled rather than waited for; every later call on
        // the client fails at once, so each thread reaches its stop check promptly. A
        // thread that sees the stop ends its session only after both interrupts, so none
        // of them cuts the session end short.
        const std::lock_guard lock(interrupt_mutex_);
        stop_->Set();
        get_client_->Interrupt();
        put_client_->Interrupt();
    }
    get_thread_.join();
    put_thread_.join();
    // Disconnect only after both joins, so no thread is still using a client.
    get_client_->Disconnect();
    put_client_->Disconnect();
    std::size_t dropped = 0;
    {
        const std::lock_guard lock(queue_mutex_);
        // Counted and cleared in one locked step, so an entry queued concurrently is either
        // counted here or left for later.
        dropped = queue_.size();
        queue_.clear();
    }
    if (dropped)
        Report(S_FALSE, u"Terminate",
               text::FormatW(u"%d queued messages were not stored.", static_cast<int>(dropped)),
               u"DbTrader", WARNING_SEVERITY);
    codec_.Reset();
    {
        const std::lock_guard lock(queue_mutex_);
        // Reset under queue_mutex_, so a concurrent NewMessages sees either the semaphore or null,
        // never a freed one.
        semaphore_.reset();
    }
    stop_.reset();
    get_client_.reset();
    put_client_.reset();
    // kStopped lets StartListeners refuse and lets Initialize skip the teardown.
    state_ = kStopped;
    {
        const std::lock_guard lock(control_mutex_);
        started_.clear();
        host_ready_.reset();
    }
    Trace(u"Terminate", u"DbTrader::Terminate End ...");
    return S_OK;
}

HRESULT CDbTrader::NewMessages(LONG count, ISMessage** messages) {
    Trace(u"NewMessages", u"DbTrader::NewMessages Start ...");
    // A zero or negative count is refused before any message is touched.
    if (count < 1 || !messages)
        return E_INVALIDARG;
    HRESULT result = S_OK;
    try {
        LONG queued = 0;
        for (LONG i = 0; i < count; ++i) {
            ISMessage* message = messages[i];
            // A null entry marks the result but does not stop the other messages.
            if (!message) {
                result = E_POINTER;
                continue;
            }
            // Addressed to this trader, it ends here once its fields are copied, stored or
            // not; any other goes on to a listener, which ends it.
            const bool ours = AddressedToTrader(message, text::Widen(settings_.comp_id));
            StoreEntry entry;
            CopyFailure failure;
            const HRESULT copied = CopyForStore(message, entry, failure);
            // The trader's own message is ended only after CopyForStore has read its fields, and
            // it is ended whether or not the copy succeeded.
            if (ours) {
                message->Terminate();
                message->Release();
            }
            if (FAILED(copied)) {
                // Refused, not a failed store: the trader goes on.
                Report(copied, u"NewMessages", failure.text);
                result = copied;
                continue;
            }
            {
                const std::lock_guard lock(queue_mutex_);
                // Entries are queued one at a time, but their counts go out once below; for
                // example, three copied out of four give one Release(3).
                queue_.push_back(std::move(entry));
            }
            ++queued;
        }
        if (queued > 0) {
            const std::lock_guard lock(queue_mutex_);
            // Under queue_mutex_, so Terminate cannot reset semaphore_ between the check and the
            // Release.
            const DWORD error = semaphore_ ? semaphore_->Release(queued) : 6 /*invalid handle*/;
            if (error != 0) {
                result = HRESULT_FROM_WIN32(error);
                Report(result, u"NewMessages", u"ReleaseSemaphore() error.");
            }
        }
    } catch (...) {
        // Any exception, for example from queuing an entry, becomes DISP_E_EXCEPTION; entries
        // queued before it stay queued.
        result = DISP_E_EXCEPTION;
        Report(result, u"NewMessages", u"Exception error.");
    }
    Trace(u"NewMessages", u"DbTrader::NewMessages End ...");
    return result;
}

HRESULT CDbTrader::Pause() {
    // Continue restores whatever state this call found.
    saved_state_ = state_;
    state_ = kPaused;
    return S_OK;
}

HRESULT CDbTrader::Continue() {
    state_ = saved_state_;
    return S_OK;
}

HRESULT CDbTrader::get_CompID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = settings_.comp_id.empty() ? nullptr : Bstr(text::Widen(settings_.comp_id)).Detach();
    return S_OK;
}

HRESULT CDbTrader::get_SubID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = settings_.sub_id.empty() ? nullptr : Bstr(text::Widen(settings_.sub_id)).Detach();
    return S_OK;
}

HRESULT CDbTrader::get_Name(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = Bstr(settings_.trader_name).Detach();
    return S_OK;
}

HRESULT CDbTrader::get_StateId(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    // The exchange lets only one read after Initialize start the listeners, even when reads run
    // concurrently.
    if (awaiting_host_.exchange(false))
        StartListeners();
    *pVal = state_;
    return S_OK;
}

} // namespace mvr::dbtrader
