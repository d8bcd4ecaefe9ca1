#pragma once
// Runs a call on a thread of its own and waits for it a bounded time. A call that
// does not finish in time is abandoned, never killed: its thread runs on detached and
// owns everything the call needs (capture by value).
#include <chrono>
#include <functional>
#include <mutex>

namespace mvr::host {

// True when the call finished within `bound`. When no thread can be started the call
// is made on the caller's thread.
bool CallWithin(std::function<void()> call, std::chrono::milliseconds bound);

// Takes the (deferred) lock, trying every `slice`, for at most `bound` or until `give_up`
// says so. True when the lock was taken.
bool LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound,
                std::chrono::milliseconds slice, const std::function<bool()>& give_up = {});

} // namespace mvr::host
