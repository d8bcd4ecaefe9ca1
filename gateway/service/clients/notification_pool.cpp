#include "gateway/service/clients/notification_pool.h"

#include "gateway/service/clients/sink_calls.h"
#include "interfaces/gateway_errors.h"
#include "platform/sync/semaphore.h"

#include <tbb/concurrent_queue.h>

#include <condition_variable>
#include <deque>
#include <new>
#include <thread>

namespace mvr4::server {
namespace {

constexpr LONG kSemaphoreMaximum = 128000;

struct CallFault {
    CallType type;
    std::u16string_view text;
};

// What is reported when a call cannot even be made (the text cannot be allocated...).
constexpr std::array<CallFault, 6> kCallFaults{{
    {CallType::ctci_message, u"ThreadPoolNotification<Collection,Queue>::Process(Problem calling "
                             u"Broker's NewCTCIMessage()). Message: %s, Client: %c"},
    {CallType::kov_message, u"ThreadPoolNotification<Collection,Queue>::Process(Problem calling "
                            u"Broker's NewKOVMessage()). Message: %s, Client: %c"},
    {CallType::ccm_message, u"ThreadPoolNotification<Collection,Queue>::Process(Problem calling "
                            u"Admin's NewCCMMessage()). Message: %s, Client: %c"},
    {CallType::data_message, u"ThreadPoolNotification<Collection,Queue>::Process(Problem calling "
                             u"Admin's NewDataMessage()). Message: %s, Client: %c"},
    {CallType::user, u"ThreadPoolNotification<Collection,Queue>::Process(Problem calling "
                     u"Admin's NewUser()). Message: %s, Client: %c"},
    {CallType::kov_error, u"ThreadPoolNotification<Collection,Queue>::Process(Problem calling "
                          u"Admin's NewError()). Message: %s, Client: %c"},
}};

std::u16string_view CallFaultText(CallType type) {
    for (const auto& fault : kCallFaults) {
        if (fault.type == type) {
            return fault.text;
        }
    }
    return u"ThreadPoolNotification<Collection,Queue>::Process(Unknown CallType for message). "
           u"Message: %s, Client: %c";
}

// The pool's own reports reach the administrators through the pool. One raised while
// another is being passed on reaches the event log and the trace log only: a queue that
// cannot take a record would otherwise report into itself until the stack runs out.
thread_local int reports_raised = 0;

class RaisingReport {
public:
    RaisingReport() { ++reports_raised; }
    ~RaisingReport() { --reports_raised; }
    RaisingReport(const RaisingReport&) = delete;
    RaisingReport& operator=(const RaisingReport&) = delete;
};

bool PassingOnAReportOfAReport() {
    return reports_raised > 1;
}

bool MayCall(const UserInfo& slot, CallType type) {
    if (!slot.active.load()) {
        return false;
    }
    if (IsBrokerCall(type)) {
        return slot.broker_registered.load() && !slot.broker_callback_error.load();
    }
    return slot.admin_registered.load() && !slot.admin_callback_error.load();
}

} // namespace

class ThreadPoolNotification::ThreadInfo {
public:
    // A queue is replaced whole when its client is cut off, so the records waiting in it
    // go at once, while the thread may still be inside a call.
    struct Queue {
        // The standard allocator, whose frees and reuses the thread sanitizer can follow.
        tbb::concurrent_queue<Callback, std::allocator<Callback>> records;
        std::atomic<std::size_t> length{0};
    };

    ThreadInfo(std::shared_ptr<UserInfo> slot_in, std::shared_ptr<std::atomic<bool>> stop_in,
               mvr4::CKOVModule& module_in, const NotificationLimits& limits_in)
        : slot(std::move(slot_in)), stop(std::move(stop_in)), module(module_in), limits(limits_in) {
    }

    void Push(Callback record);
    HRESULT QueueRecovery(std::unique_ptr<RecoverySource> source);
    void Process();
    bool WaitDone(std::chrono::steady_clock::time_point deadline);
    void Wake() { semaphore.Release(1); }
    // A registration of the slot: a cut-off client takes records again.
    void Reopen() { cut_off.store(false, std::memory_order_release); }

    std::size_t Length() const { return queue.load()->length.load(); }

    const std::shared_ptr<UserInfo> slot;
    std::thread thread;

private:
    HRESULT Pop(Callback& record);
    void CutOff(std::shared_ptr<Queue> full, std::size_t waiting);
    void DropQueued();
    void Refill();
    void OnPopFailure(HRESULT hr);
    void Deliver(const Callback& record);
    HRESULT Call(const Callback& record, BSTR text);
    void MarkDone();
    bool Stopping() const { return stop->load(std::memory_order_acquire); }

    const std::shared_ptr<std::atomic<bool>> stop;
    mvr4::CKOVModule& module;
    const NotificationLimits limits;
    std::atomic<std::shared_ptr<Queue>> queue{std::make_shared<Queue>()};
    mvr::sync::Semaphore semaphore{0, kSemaphoreMaximum};
    std::atomic<bool> cut_off{false}; // from the cut until the client registers again
    std::atomic<bool> drop_recoveries{false};
    std::atomic<bool> recovering{false};
    std::mutex recovery_mutex;
    std::deque<std::unique_ptr<RecoverySource>> recoveries;
    bool failure_reported = false;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
};

void ThreadPoolNotification::ThreadInfo::Push(Callback record) {
    if (cut_off.load(std::memory_order_acquire)) {
        return;
    }
    auto current = queue.load();
    const std::size_t waiting = current->length.fetch_add(1, std::memory_order_acq_rel);
    if (waiting >= limits.queue_bound) {
        current->length.fetch_sub(1, std::memory_order_acq_rel);
        CutOff(std::move(current), waiting);
        return;
    }
    current->records.push(std::move(record));
    LONG previous = 0;
    if (const DWORD error = semaphore.Release(1, &previous); error != 0) {
        // The record is queued all the same; the thread finds it at its next wake-up.
        const RaisingReport raising;
        module.Error(HRESULT_FROM_WIN32(error),
                     u"ThreadPoolNotification::ThreadInfo::Push<ReleaseSemaphore>(%d) error: 0x%x",
                     static_cast<int>(semaphore.Count()), HRESULT_FROM_WIN32(error));
    }
}

// A client that does not keep up is cut off as if a call into it had failed: both of its
// roles (they share the queue) and what waits for it are dropped, and it recovers what
// it missed through the log queries once it registers again.
void ThreadPoolNotification::ThreadInfo::CutOff(std::shared_ptr<Queue> full, std::size_t waiting) {
    slot->broker_callback_error.store(true);
    slot->admin_callback_error.store(true);
    if (cut_off.exchange(true, std::memory_order_acq_rel)) {
        return; // another producer cut it off first
    }
    if (queue.compare_exchange_strong(full, std::make_shared<Queue>())) {
        // The wake-ups of the records that went with the queue go too: the new queue
        // starts with its own count, which a client stuck in a call cannot drain.
        for (std::size_t n = full->length.load(); n > 0 && semaphore.TryAcquire(); --n) {
        }
    }
    drop_recoveries.store(true, std::memory_order_release);
    // After the flags: the report goes to every administrator but this one.
    const RaisingReport raising;
    module.Error(KOV_E_CALLBACK_ERROR,
                 u"ThreadPoolNotification::ThreadInfo::Push(Client %c does not take its "
                 u"callbacks: %d waiting. Client cut off.)",
                 static_cast<char16_t>(slot->UserId()), static_cast<int>(waiting));
}

void ThreadPoolNotification::ThreadInfo::DropQueued() {
    queue.store(std::make_shared<Queue>());
    while (semaphore.TryAcquire()) {
    }
    std::lock_guard lock(recovery_mutex);
    recoveries.clear();
    recovering.store(false);
}

HRESULT
ThreadPoolNotification::ThreadInfo::QueueRecovery(std::unique_ptr<RecoverySource> source) {
    {
        std::lock_guard lock(recovery_mutex);
        if (recoveries.size() >= limits.pending_recoveries) {
            return KOV_E_TOO_MANY_PENDING;
        }
        recoveries.push_back(std::move(source));
        recovering.store(true);
    }
    Wake();
    return S_OK;
}

// Re-delivered records enter the queue only while it is short, so a re-delivery never
// makes it reach its bound.
void ThreadPoolNotification::ThreadInfo::Refill() {
    if (!recovering.load(std::memory_order_acquire)) {
        return;
    }
    const std::size_t low_water = std::max<std::size_t>(1, limits.queue_bound / 4);
    std::lock_guard lock(recovery_mutex);
    if (drop_recoveries.exchange(false)) {
        recoveries.clear();
    }
    const auto current = queue.load();
    Callback record;
    while (!recoveries.empty() && current->length.load() < low_water) {
        if (recoveries.front()->Next(record)) {
            current->length.fetch_add(1, std::memory_order_acq_rel);
            current->records.push(std::move(record));
            semaphore.Release(1);
        } else {
            recoveries.pop_front();
        }
    }
    recovering.store(!recoveries.empty());
}

HRESULT ThreadPoolNotification::ThreadInfo::Pop(Callback& record) {
    for (;;) {
        if (Stopping()) {
            return E_ABORT;
        }
        Refill();
        const auto current = queue.load();
        if (current->records.try_pop(record)) {
            current->length.fetch_sub(1, std::memory_order_acq_rel);
            (void)semaphore.TryAcquire(); // the record's wake-up
            return S_OK;
        }
        const DWORD wait = semaphore.Wait(static_cast<DWORD>(limits.idle_wait.count()));
        if (wait == WAIT_FAILED) {
            return E_FAIL;
        }
    }
}

// A slot whose queue cannot be waited on gets nothing more: both roles are cut off and
// their sinks let go, reported once, and the thread waits before it tries again.
void ThreadPoolNotification::ThreadInfo::OnPopFailure(HRESULT hr) {
    slot->ReleaseCallback(false, module);
    slot->ReleaseCallback(true, module);
    DropQueued();
    if (!failure_reported) {
        failure_reported = true;
        const RaisingReport raising;
        module.Error(hr,
                     u"ThreadPoolNotification<Collection,Queue>::Process(Wait for callbacks "
                     u"failed <0x%x>). Client: %c",
                     hr, static_cast<char16_t>(slot->UserId()));
    }
    const auto until = std::chrono::steady_clock::now() + limits.failure_wait;
    while (!Stopping() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

HRESULT ThreadPoolNotification::ThreadInfo::Call(const Callback& record, BSTR text) {
    switch (record.type) {
    case CallType::ctci_message:
    case CallType::kov_message: {
        const auto sink = slot->ReportSink();
        if (!sink) {
            return KOV_E_ERR_INTRF_POINTER;
        }
        return record.type == CallType::ctci_message
                   ? InvokeNewCTCIMessage(*sink, record, text, module)
                   : InvokeNewKOVMessage(*sink, text, module);
    }
    default: {
        const auto sink = slot->MonitorSink();
        if (!sink) {
            return KOV_E_ERR_INTRF_POINTER;
        }
        switch (record.type) {
        case CallType::ccm_message:
            return InvokeNewCCMMessage(*sink, record, text, module);
        case CallType::data_message:
            return InvokeNewDataMessage(*sink, record, text, module);
        case CallType::user:
            return InvokeNewUser(*sink, record, text, module);
        default:
            return InvokeNewKOVError(*sink, record, text, module);
        }
    }
    }
}

void ThreadPoolNotification::ThreadInfo::Deliver(const Callback& record) {
    const auto user = static_cast<char16_t>(slot->UserId());
    if (!IsBrokerCall(record.type) && !IsAdminCall(record.type)) {
        const RaisingReport raising;
        module.Error(E_UNEXPECTED, CallFaultText(record.type), record.text, user);
        return;
    }
    if (!MayCall(*slot, record.type)) {
        return;
    }
    HRESULT hr = S_OK;
    try {
        const mvr::Bstr text(record.text);
        if (text.IsNull()) {
            throw std::bad_alloc();
        }
        hr = Call(record, text.Get());
    } catch (...) {
        const RaisingReport raising;
        hr = module.Error(KOV_E_EXCEPTION, CallFaultText(record.type), record.text, user);
    }
    if (FAILED(hr)) {
        (IsBrokerCall(record.type) ? slot->broker_callback_error : slot->admin_callback_error)
            .store(true);
    }
}

void ThreadPoolNotification::ThreadInfo::Process() {
    for (;;) {
        Callback record;
        const HRESULT hr = Pop(record);
        if (hr == E_ABORT || Stopping()) {
            break;
        }
        if (FAILED(hr)) {
            OnPopFailure(hr);
            continue;
        }
        failure_reported = false;
        Deliver(record);
    }
    MarkDone();
}

void ThreadPoolNotification::ThreadInfo::MarkDone() {
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
}

bool ThreadPoolNotification::ThreadInfo::WaitDone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(done_mutex);
    return done_cv.wait_until(lock, deadline, [this] { return done; });
}

ThreadPoolNotification::ThreadPoolNotification(mvr4::CKOVModule& module, NotificationLimits limits)
    : module_(module), limits_(limits), stop_(std::make_shared<std::atomic<bool>>(false)) {}

ThreadPoolNotification::~ThreadPoolNotification() {
    Stop();
}

ThreadPoolNotification::ThreadInfo* ThreadPoolNotification::Entry(std::uint8_t user_id) const {
    if (user_id >= kEntryCount) {
        return nullptr;
    }
    return entries_[user_id].load(std::memory_order_acquire);
}

void ThreadPoolNotification::Register(const std::shared_ptr<UserInfo>& slot) {
    std::lock_guard lock(register_mutex_);
    const std::uint8_t id = slot->UserId();
    if (stopped_) {
        throw std::runtime_error("The client book has been terminated.");
    }
    if (id < kEntryCount && !entries_[id].load(std::memory_order_acquire)) {
        auto info = std::make_shared<ThreadInfo>(slot, stop_, module_, limits_);
        info->thread = std::thread([info] { info->Process(); });
        infos_.push_back(info);
        entries_[id].store(info.get(), std::memory_order_release);
    } else if (auto* info = Entry(id)) {
        info->Reopen();
    }
    slot->active.store(true);
}

void ThreadPoolNotification::Push(Callback record) {
    if (PassingOnAReportOfAReport()) {
        return;
    }
    if (auto* info = Entry(record.user_id)) {
        info->Push(std::move(record));
    }
}

HRESULT ThreadPoolNotification::QueueRecovery(std::uint8_t user_id,
                                              std::unique_ptr<RecoverySource> source) {
    auto* info = Entry(user_id);
    if (!info) {
        return KOV_E_NOTFOUND;
    }
    return info->QueueRecovery(std::move(source));
}

void ThreadPoolNotification::Stop() {
    std::vector<std::shared_ptr<ThreadInfo>> infos;
    {
        std::lock_guard lock(register_mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stop_->store(true, std::memory_order_release);
        infos = infos_;
    }
    // Outside the lock: what is reported here goes through the producers.
    for (const auto& info : infos) {
        info->Wake();
    }
    const auto deadline = std::chrono::steady_clock::now() + limits_.stop_wait;
    for (const auto& info : infos) {
        if (info->WaitDone(deadline)) {
            info->thread.join();
            continue;
        }
        // Its client has not returned from a call; the thread keeps what it uses alive
        // and ends once the call comes back.
        const RaisingReport raising;
        module_.Error(KOV_E_CALLBACK_ERROR,
                      u"ThreadPoolNotification::Stop(The notification thread of client %c is "
                      u"inside a call that has not returned. Left to end on its own.)",
                      static_cast<char16_t>(info->slot->UserId()));
        info->thread.detach();
    }
}

std::size_t ThreadPoolNotification::ThreadCount() const {
    std::lock_guard lock(register_mutex_);
    return infos_.size();
}

std::size_t ThreadPoolNotification::QueueLength(std::uint8_t user_id) const {
    const auto* info = Entry(user_id);
    return info ? info->Length() : 0;
}

} // namespace mvr4::server
