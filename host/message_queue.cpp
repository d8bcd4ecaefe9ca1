/*
 * Keeps the queue and the semaphore count in step under one mutex. Push appends and then releases
 * the count, undoing the append when the release fails. Take pairs each message after the first
 * with a count it acquires. TakeAll and Close both empty the queue: the first also takes back
 * counts, and the second refuses later pushes.
 */
#include "host/message_queue.h"

namespace mvr::host {

DWORD MessageQueue::Push(std::span<ISMessage* const> messages, LONG* previous) {
    const std::lock_guard lock(mutex_);
    *previous = signal_.Count();
    if (closed_)
        return kClosedError;
    // Sizes beyond LONG's range are capped before the check, and an empty push is refused as
    // invalid. With a semaphore at 0x3FFFE, a push of 5 exceeds the room of 2 and is refused.
    const auto count = static_cast<LONG>(std::min<std::size_t>(messages.size(), 0x7FFFFFFF));
    if (count <= 0 || count > kMaximum - signal_.Count())
        return count <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS;
    queue_.insert(queue_.end(), messages.begin(), messages.end());
    if (const DWORD error = signal_.Release(count, previous); error != ERROR_SUCCESS) {
        queue_.erase(queue_.end() - count, queue_.end());
        return error;
    }
    return ERROR_SUCCESS;
}

std::size_t MessageQueue::Take(std::span<ISMessage*> out) {
    const std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    while (taken < out.size() && !queue_.empty() && (taken == 0 || signal_.TryAcquire())) {
        out[taken++] = queue_.front();
        queue_.pop_front();
    }
    return taken;
}

std::vector<ISMessage*> MessageQueue::TakeAll() {
    const std::lock_guard lock(mutex_);
    std::vector<ISMessage*> left(queue_.begin(), queue_.end());
    queue_.clear();
    // A waiter may already hold the count of one of them; it then finds the queue empty.
    for (std::size_t i = 0; i < left.size() && signal_.TryAcquire(); ++i) {
    }
    return left;
}

std::vector<ISMessage*> MessageQueue::Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<ISMessage*> left(queue_.begin(), queue_.end());
    queue_.clear();
    return left;
}

} // namespace mvr::host
