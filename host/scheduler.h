#pragma once
// CScheduler: joins one trader and its listeners, routes the messages they hand in,
// polls their states when its wait times out and re-creates them after an error
// state, until its allowance of failures is spent.
#include "host/components.h"
#include "host/direct_hold.h"
#include "host/message_queue.h"
#include "host/reporter.h"
#include "host/scheduler_settings.h"
#include "interfaces/lr_hook.h"
#include "platform/com/errorinfo.h"
#include "platform/sync/event.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace mvr::host {

class CScheduler final : public ComObject<CScheduler, ILRHook, ISupportErrorInfo> {
public:
    CScheduler() = default;
    ~CScheduler() override;

    // Reads the settings, starts the scheduler thread and creates the listeners and the
    // trader. On failure nothing is left running: the thread has ended and the
    // components created are terminated.
    HRESULT Initialize(std::u16string_view service, std::u16string_view root,
                       std::u16string_view name, ComPtr<IConfigAndReport> config);
    // Stops the thread and terminates the components, each within its bound; queued
    // messages that were not routed are dropped. A creation of the components under way (a
    // restart's) is stopped first. Always S_OK.
    HRESULT Terminate();
    // Ends the creation of the components under way (Initialize's, on another thread, which
    // then fails with E_ABORT having stopped what it started; or a restart's) and keeps any
    // later one from beginning. Safe from any thread.
    void StopStarting() { gate_.Stop(); }

    // ILRHook. Every message handed in is the scheduler's from then on: it is routed
    // (or queued for routing), or dropped and reported.
    HRESULT NewMessages(INT cMessages, ISMessage** pISMessages) override;
    HRESULT FatalError(HRESULT hrError, BSTR bstrErrorMsg) override;

    // ISupportErrorInfo: S_OK for ILRHook only.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == ILRHook::iid ? S_OK : S_FALSE;
    }

    // Whether the scheduler thread still runs (it ends on stop, at the last allowed
    // failure, and after a failed re-creation).
    bool ThreadRunning() const { return threadRunning_.load(); }

private:
    enum class WaitResult { stop, restart, end };

    void ThreadMain();
    WaitResult WaitLoop();
    // One wait and what it brought; nullopt to wait again.
    std::optional<WaitResult> WaitOnce();
    // True when a component's state asks for a restart.
    bool PollStates(const ComponentSet& set);
    // False when the thread must end.
    bool Restart();
    HRESULT NewMessagesQueued(std::span<ISMessage* const> messages);
    HRESULT NewMessagesDirect(std::span<ISMessage* const> messages);
    // Publishes a new set of components and routes what direct mode held meanwhile.
    void Publish(std::shared_ptr<const ComponentSet> set);
    // Ends the thread from Initialize or Terminate, within the stop bound.
    void StopThread();
    // Queued mode: waits, within the stop bound, until what the components handed in so far
    // has been routed, so that the listeners a trader starts as it initialises are open
    // when the start returns.
    void AwaitRouted();
    void NoteRouted(std::size_t count);

    std::shared_ptr<const ComponentSet> Components() const;
    std::shared_ptr<const ComponentSet> Exchange(std::shared_ptr<const ComponentSet> set);
    // Drops what the terminated components handed in and nothing has routed yet: their
    // makers may free such messages with them, so they must not reach the next set.
    void DropLeftByTheOldSet();
    void DropAll(std::span<ISMessage* const> messages, std::u16string_view function,
                 std::u16string_view why);

    std::u16string service_;
    std::u16string root_;
    Reporter reporter_;
    SchedulerSettings settings_;
    DWORD remainingFailures_ = 0;

    // The published components. A set never changes once published: a restart puts
    // a new one in its place, and routing that still holds the old one finishes with it.
    mutable std::mutex setMutex_; // guards the pointer
    std::shared_ptr<const ComponentSet> components_;
    // Held while components are created, terminated or re-created.
    std::mutex lifeMutex_;
    StartGate gate_;

    MessageQueue queue_;
    // Queued mode: messages queued and routed so far, counted without a lock; the mutex and
    // the condition serve only a waiter in AwaitRouted, which says so in awaiting_.
    std::mutex routedMutex_;
    std::condition_variable routedChanged_;
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> routed_{0};
    std::atomic<int> awaiting_{0};
    // Direct mode: what is handed in while the components are being created.
    DirectHold hold_;
    sync::Event stopEvent_{sync::ResetMode::manual};
    sync::Event stoppedEvent_{sync::ResetMode::manual};
    sync::Event threadEnded_{sync::ResetMode::manual};
    // Set once Initialize has published its components; queued routing starts there.
    sync::Event publishedEvent_{sync::ResetMode::manual};
    std::thread thread_;
    std::atomic<bool> terminating_{false};
    std::atomic<bool> threadRunning_{false};
};

} // namespace mvr::host
