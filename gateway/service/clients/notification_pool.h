#pragma once
// ThreadPoolNotification: one queue and one notification thread per client slot. Producers
// on any thread copy a Callback into the slot's queue and wake its thread; the thread
// makes the calls into the client's sinks in queue order, so a slow or dead client delays
// only its own slot.
//
// Memory stays bounded: a queue that reaches its bound (its client is slow or hung) cuts
// the client off as if a callback had failed, and records re-delivered from the data log
// enter the queue only as it drains. Stop waits a bounded time; a thread stuck in a call
// into its client is reported and left to end on its own.
//
// What the pool reports reaches the administrators through the pool itself; a report
// raised while another is being passed on reaches the logs only, never a queue again.
#include "gateway/service/clients/callback.h"
#include "gateway/service/clients/user_info.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mvr4::server {

// Records re-delivered to a broker, produced one at a time as its queue drains.
class RecoverySource {
public:
    virtual ~RecoverySource() = default;
    // The next record to queue; false when there is none left.
    virtual bool Next(Callback& record) = 0;
};

struct NotificationLimits {
    std::size_t queue_bound = 100000;            // records waiting for one slot
    std::size_t pending_recoveries = 16;         // re-deliveries waiting for one slot
    std::chrono::milliseconds stop_wait{30000};  // for all threads together
    std::chrono::milliseconds idle_wait{500};    // the thread's wait for work
    std::chrono::milliseconds failure_wait{500}; // after a failed wait, before the next
};

class ThreadPoolNotification {
public:
    // Entries are indexed by the user id's character code; only signatures fill one.
    static constexpr std::size_t kEntryCount = 122;

    ThreadPoolNotification(mvr4::CKOVModule& module, NotificationLimits limits = {});
    ~ThreadPoolNotification(); // Stop()
    ThreadPoolNotification(const ThreadPoolNotification&) = delete;
    ThreadPoolNotification& operator=(const ThreadPoolNotification&) = delete;

    // Creates the slot's queue and starts its thread the first time; sets the slot
    // active. Throws when no thread can be started.
    void Register(const std::shared_ptr<UserInfo>& slot);

    // Queues the record for the slot of its user id; drops it when that slot has no
    // queue (never registered, or not a signature) or its queue is cut off.
    void Push(Callback record);

    // Queues a re-delivery for the slot. S_OK; KOV_E_NOTFOUND when the slot has no
    // queue; KOV_E_TOO_MANY_PENDING when it already has its limit of re-deliveries.
    HRESULT QueueRecovery(std::uint8_t user_id, std::unique_ptr<RecoverySource> source);

    // Tells every thread to end and waits for them (bounded). Records still queued are
    // not delivered. Calling it again does nothing.
    void Stop();

    // Notification threads started (a slot's thread serves both of its roles).
    std::size_t ThreadCount() const;
    // Records waiting in the slot's queue (0 without one).
    std::size_t QueueLength(std::uint8_t user_id) const;

    class ThreadInfo;

private:
    ThreadInfo* Entry(std::uint8_t user_id) const;

    mvr4::CKOVModule& module_;
    const NotificationLimits limits_;
    std::shared_ptr<std::atomic<bool>> stop_;
    mutable std::mutex register_mutex_; // creation of entries and threads, and Stop
    std::vector<std::shared_ptr<ThreadInfo>> infos_;
    // Published once complete, so a producer sees no entry or a whole one.
    std::array<std::atomic<ThreadInfo*>, kEntryCount> entries_{};
    bool stopped_ = false;
};

} // namespace mvr4::server
