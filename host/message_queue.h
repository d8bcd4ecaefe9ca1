#pragma once
// The queue of a scheduler in queued mode: message pointers in arrival order and a
// semaphore with one count per message. It holds no references: a message in the
// queue belongs to the scheduler until routed or dropped.
#include "interfaces/message.h"
#include "platform/sync/semaphore.h"

#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace mvr::host {

class MessageQueue {
public:
    static constexpr LONG kMaximum = 0x40000;
    // The Win32 error of a push after Close: ERROR_SERVICE_NOT_ACTIVE.
    static constexpr DWORD kClosedError = 1062;

    MessageQueue() : signal_(0, kMaximum) {}

    // Appends the messages and adds their count to the semaphore, as one step: when
    // the semaphore refuses (a count of 0 or less, or past the maximum) or the queue is
    // closed, nothing stays queued. ERROR_SUCCESS, or the Win32 error; *previous gets
    // the count before the release (the current count on failure).
    DWORD Push(std::span<ISMessage* const> messages, LONG* previous);
    // After a wait on Signal() took one count: the front message and, up to out.size() in
    // all, the ones behind it whose counts are taken here, in arrival order. The number
    // written to `out`; 0 when the queue is empty.
    std::size_t Take(std::span<ISMessage*> out);
    // Hands back everything queued, in arrival order, with its counts; later pushes are
    // taken as before.
    std::vector<ISMessage*> TakeAll();
    // Refuses every later push and hands back what is still queued.
    std::vector<ISMessage*> Close();

    sync::Semaphore& Signal() { return signal_; }

private:
    std::mutex mutex_;
    std::deque<ISMessage*> queue_;
    bool closed_ = false;
    sync::Semaphore signal_;
};

} // namespace mvr::host
