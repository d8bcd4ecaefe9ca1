#include "host/scheduler.h"

#include "host/bounded_call.h"
#include "host/routing.h"
#include "platform/com/activation.h"
#include "platform/debug/output.h"
#include "platform/text/format.h"

#include <array>

namespace mvr::host {
namespace {

constexpr LONG kErrorState = 5;
// How long Terminate waits for a restart that holds the components.
constexpr std::chrono::milliseconds kLifeLockBound{2000};
// How often a waiter for the components tries again.
constexpr std::chrono::milliseconds kLifeLockSlice{10};
constexpr std::size_t kReportLimit = 127;
// The most queued messages routed on one wake-up.
constexpr std::size_t kBatchLimit = 64;

} // namespace

CScheduler::~CScheduler() {
    // The last reference may be the thread's own, dropped as it ends.
    if (thread_.joinable())
        thread_.detach();
}

std::shared_ptr<const ComponentSet> CScheduler::Components() const {
    const std::lock_guard lock(setMutex_);
    return components_;
}

std::shared_ptr<const ComponentSet> CScheduler::Exchange(std::shared_ptr<const ComponentSet> set) {
    const std::lock_guard lock(setMutex_);
    std::swap(components_, set);
    return set;
}

HRESULT CScheduler::Initialize(std::u16string_view service, std::u16string_view root,
                               std::u16string_view name, ComPtr<IConfigAndReport> config) {
    debug::Output(
        text::FormatW(u"CScheduler::Initialize(Service: %s, Scheduler: %s)", service, name));
    if (thread_.joinable() || threadRunning_)
        return E_UNEXPECTED;
    if (!config)
        return E_POINTER;
    terminating_ = false;
    publishedEvent_.Reset();
    hold_.Hold();
    service_ = service;
    root_ = root;
    reporter_ = Reporter(std::move(config), name);
    if (const HRESULT hr = ReadSchedulerSettings(reporter_, &settings_); FAILED(hr))
        return hr;
    remainingFailures_ = settings_.max_failures;

    std::unique_lock life(lifeMutex_);
    auto set = std::make_shared<ComponentSet>();
    HRESULT hr = S_OK;
    try {
        threadRunning_ = true;
        thread_ = std::thread([self = ComPtr<CScheduler>(this)] { self->ThreadMain(); });
        hr = CreateComponents(reporter_, this, *set, gate_);
    } catch (...) {
        if (!thread_.joinable())
            threadRunning_ = false;
        reporter_.Report(WARNING_SEVERITY, hr, u"Initialize",
                         u"Exception in initialization of Listeners & Trader.");
        hr = FAILED(hr) ? hr : E_UNEXPECTED;
    }
    if (FAILED(hr)) {
        life.unlock();
        StopThread();
        TerminateComponents(*set, reporter_, settings_.stop_bound, u"Initialize");
        DropAll(hold_.Close(), u"Initialize", u"the components could not be created");
        return hr;
    }
    Publish(std::move(set));
    life.unlock();
    if (!settings_.direct)
        AwaitRouted();
    debug::Output(u"CScheduler::Initialize(End ... )");
    return S_OK;
}

void CScheduler::AwaitRouted() {
    ++awaiting_;
    {
        std::unique_lock lock(routedMutex_);
        const std::uint64_t target = queued_;
        routedChanged_.wait_for(lock, settings_.stop_bound,
                                [&] { return routed_ >= target || !threadRunning_; });
    }
    --awaiting_;
}

// A waiter announces itself before it looks at the count, so a router that finds nobody
// announced has raised the count before the waiter looks; one that finds a waiter wakes it
// under the lock, so the wake-up cannot fall between the waiter's look and its wait.
void CScheduler::NoteRouted(std::size_t count) {
    routed_ += count;
    if (awaiting_ == 0)
        return;
    { const std::lock_guard lock(routedMutex_); }
    routedChanged_.notify_all();
}

// Called with the components' lock held, so a restart cannot replace the set while what was
// held for it is routed.
void CScheduler::Publish(std::shared_ptr<const ComponentSet> set) {
    Exchange(std::move(set));
    publishedEvent_.Set();
    hold_.Open(
        [this](ISMessage* message) { RouteMessage(Components().get(), message, reporter_); });
}

void CScheduler::StopThread() {
    terminating_ = true;
    stopEvent_.Set();
    if (!thread_.joinable())
        return;
    const auto bound = static_cast<DWORD>(settings_.stop_bound.count());
    if (threadEnded_.Wait(bound) == WAIT_OBJECT_0) {
        thread_.join();
        return;
    }
    reporter_.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"_Scheduler",
                    text::FormatW(u"The scheduler thread did not stop within %u ms; it is "
                                  u"abandoned.",
                                  bound));
    thread_.detach();
}

HRESULT CScheduler::Terminate() {
    gate_.Stop();
    StopThread();
    std::unique_lock life(lifeMutex_, std::defer_lock);
    if (LockWithin(life, kLifeLockBound, kLifeLockSlice)) {
        if (auto set = Exchange(nullptr))
            TerminateComponents(*set, reporter_, settings_.stop_bound, u"_Scheduler");
    } else {
        reporter_.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"_Scheduler",
                        u"A restart still holds the components; they are not terminated.");
    }
    const auto left = queue_.Close();
    DropAll(left, u"_Scheduler", u"not routed before the stop");
    DropAll(hold_.Close(), u"_Scheduler", u"not routed before the stop");
    return S_OK;
}

void CScheduler::DropLeftByTheOldSet() {
    const auto queued = queue_.TakeAll();
    DropAll(queued, u"_Scheduler", u"the components restart");
    // An Initialize waiting for its components' hand-ins to be routed waits no longer.
    NoteRouted(queued.size());
    DropAll(hold_.Close(), u"_Scheduler", u"the components restart");
}

void CScheduler::DropAll(std::span<ISMessage* const> messages, std::u16string_view function,
                         std::u16string_view why) {
    if (messages.empty())
        return;
    std::size_t dropped = 0;
    for (ISMessage* message : messages) {
        if (message) {
            DropMessage(message);
            ++dropped;
        }
    }
    reporter_.Error(
        E_ABORT, function,
        text::FormatW(u"%u message(s) dropped: %s.", static_cast<unsigned>(dropped), why));
}

HRESULT CScheduler::FatalError(HRESULT hrError, BSTR bstrErrorMsg) {
    reporter_.Error(hrError, u"FatalError", BstrView(bstrErrorMsg));
    return S_OK;
}

HRESULT CScheduler::NewMessages(INT cMessages, ISMessage** pISMessages) {
    try {
        if (cMessages > 0 && !pISMessages) {
            reporter_.Error(E_POINTER, u"NewMessages", u"No message array was handed in.");
            return E_POINTER;
        }
        const std::span<ISMessage* const> messages(
            pISMessages, cMessages > 0 ? static_cast<std::size_t>(cMessages) : 0);
        return settings_.direct ? NewMessagesDirect(messages) : NewMessagesQueued(messages);
    } catch (...) {
        reporter_.Error(DISP_E_EXCEPTION, u"NewMessages", u"Exception error.");
        return DISP_E_EXCEPTION;
    }
}

HRESULT CScheduler::NewMessagesDirect(std::span<ISMessage* const> messages) {
    switch (hold_.Admit(messages)) {
    case DirectHold::Admission::held:
        return S_OK;
    case DirectHold::Admission::full: {
        const HRESULT hr = HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);
        reporter_.Error(hr, u"NewMessages",
                        u"Too many messages wait for the components to be created.");
        DropAll(messages, u"NewMessages", u"they could not be held");
        return hr;
    }
    case DirectHold::Admission::route:
        break;
    }
    const auto set = Components();
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        result = RouteMessage(set.get(), messages[i], reporter_);
        if (FAILED(result)) {
            DropAll(messages.subspan(i + 1), u"NewMessages",
                    u"the batch stopped at a failed delivery");
            return result;
        }
    }
    return result;
}

HRESULT CScheduler::NewMessagesQueued(std::span<ISMessage* const> messages) {
    LONG previous = 0;
    const DWORD error = queue_.Push(messages, &previous);
    if (error == ERROR_SUCCESS) {
        queued_ += messages.size();
        return S_OK;
    }
    const HRESULT hr = HRESULT_FROM_WIN32(error);
    std::u16string text =
        error == MessageQueue::kClosedError
            ? std::u16string(u"The scheduler thread has ended; nothing routes queued messages.")
            : text::FormatW(u"ReleaseSemaphore(Release count: %d, Previous Count: %d) error",
                            static_cast<int>(messages.size()), previous);
    if (text.size() > kReportLimit)
        text.resize(kReportLimit);
    reporter_.Error(hr, u"NewMessages", text);
    DropAll(messages, u"NewMessages", u"they could not be queued");
    return hr;
}

void CScheduler::ThreadMain() {
    if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr)) {
        reporter_.Error(hr, u"_Scheduler", u"CoInitializeEx error.");
    } else {
        try {
            while (!terminating_) {
                if (WaitLoop() != WaitResult::restart || !Restart())
                    break;
            }
        } catch (...) {
            reporter_.Error(DISP_E_EXCEPTION, u"_Scheduler", u"Exception error.");
        }
        CoUninitialize();
    }
    // From here on nothing routes queued messages: later hand-ins are refused.
    const auto left = queue_.Close();
    DropAll(left, u"_Scheduler", u"the scheduler thread ended");
    threadRunning_ = false;
    threadEnded_.Set();
}

CScheduler::WaitResult CScheduler::WaitLoop() {
    for (;;) {
        try {
            if (const auto result = WaitOnce())
                return *result;
        } catch (...) {
            reporter_.Error(DISP_E_EXCEPTION, u"Scheduler", u"Exception error<4>.");
            return WaitResult::end;
        }
    }
}

std::optional<CScheduler::WaitResult> CScheduler::WaitOnce() {
    // Until Initialize has published the first components, queued messages wait: routed
    // now, they would miss listeners that exist but are not in the table yet.
    const bool published = publishedEvent_.IsSet();
    sync::Waitable* objects[] = {
        &stopEvent_, published ? static_cast<sync::Waitable*>(&queue_.Signal()) : &publishedEvent_};
    DWORD error = 0;
    const DWORD wait = sync::WaitForMultiple(objects, settings_.timeout_ms, &error);
    if (wait == WAIT_OBJECT_0) {
        stoppedEvent_.Set();
        return WaitResult::stop;
    }
    if (wait == WAIT_OBJECT_0 + 1) {
        if (!published)
            return std::nullopt;
        // Everything queued meanwhile is routed on this wake-up, up to a bound that keeps
        // the stop looked at between batches.
        std::array<ISMessage*, kBatchLimit> batch{};
        std::size_t taken = 0;
        try {
            taken = queue_.Take(batch);
        } catch (...) {
            reporter_.Error(DISP_E_EXCEPTION, u"Scheduler", u"Exception error <1>.");
            return WaitResult::end;
        }
        for (std::size_t i = 0; i < taken; ++i) {
            if (RouteMessage(Components().get(), batch[i], reporter_) == DISP_E_EXCEPTION)
                reporter_.Error(DISP_E_EXCEPTION, u"Scheduler",
                                u"A queued delivery failed with an exception; the message is "
                                u"dropped.");
        }
        NoteRouted(taken);
        return std::nullopt;
    }
    if (wait == WAIT_TIMEOUT) {
        // Components still being created are not waited out: a trader reading a busy day's
        // log takes as long as the log is long, and a restart could only begin once the
        // creation has ended, to throw away what it made. A creation that fails ends the thread.
        const auto set = published ? Components() : nullptr;
        if (!set || !set->trader)
            return std::nullopt;
        try {
            if (PollStates(*set))
                return WaitResult::restart;
        } catch (...) {
            reporter_.Error(DISP_E_EXCEPTION, u"Scheduler", u"Exception error<3>.");
            return WaitResult::end;
        }
        return std::nullopt;
    }
    if (wait == WAIT_FAILED) {
        reporter_.Error(HRESULT_FROM_WIN32(error), u"Scheduler", u"WaitForMultipleObjects Failed.");
        return WaitResult::end;
    }
    return std::nullopt;
}

bool CScheduler::PollStates(const ComponentSet& set) {
    for (const auto& entry : set.listeners) {
        LONG state = 0;
        if (FAILED(entry.listener->get_StateId(&state)) || state == kErrorState) {
            reporter_.Error(DISP_E_EXCEPTION, u"Scheduler", u"Listener is in error state.");
            return true;
        }
    }
    LONG state = 0;
    if (FAILED(set.trader->get_StateId(&state)) || state == kErrorState) {
        reporter_.Error(DISP_E_EXCEPTION, u"Scheduler", u"Trader is in error state.");
        return true;
    }
    return false;
}

bool CScheduler::Restart() {
    reporter_.Trace(u"_Scheduler", u"_Scheduler is restarted.");
    std::unique_lock life(lifeMutex_, std::defer_lock);
    // Initialize may still hold the components; a stop ends the wait.
    if (!LockWithin(life, std::chrono::hours(24), kLifeLockSlice,
                    [this] { return terminating_ || stopEvent_.IsSet(); }))
        return false;
    if (auto old = Exchange(nullptr)) {
        TerminateComponents(*old, reporter_, settings_.stop_bound, u"_Scheduler");
        // Before the old components are released, which may free what they handed in.
        DropLeftByTheOldSet();
    }
    if (--remainingFailures_ == 0) {
        reporter_.Error(E_FAIL, u"_Scheduler", u"Maximum number of failures reached.");
        return false;
    }
    if (terminating_)
        return false;
    auto fresh = std::make_shared<ComponentSet>();
    // What the new components hand in while they are created waits for all of them.
    hold_.Hold();
    if (const HRESULT hr = CreateComponents(reporter_, this, *fresh, gate_); FAILED(hr)) {
        if (!gate_.Stopped())
            reporter_.Error(hr, u"_Scheduler",
                            u"The components could not be created again; the scheduler stops.");
        TerminateComponents(*fresh, reporter_, settings_.stop_bound, u"_Scheduler");
        DropAll(hold_.Close(), u"_Scheduler", u"the components could not be created again");
        return false;
    }
    Publish(std::move(fresh));
    reporter_.Trace(u"_Scheduler", u"_Scheduler restarted.");
    return true;
}

} // namespace mvr::host
