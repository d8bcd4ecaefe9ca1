/*
 * Runs the connection's background thread. AsyncProcess waits on the stop event, the task event
 * and a tick time-out, then hands off to RunOneTask or Tick. Tick first lets WatchOutstanding
 * start or end a recovery. It then reconnects a recovery that has lasted max_recovery_timeout, or,
 * while a session is requested but not logged in, reconnects every auto_connect_timeout; both
 * paths go through ReconnectFromTick and OpenAttempt. OpenAttempt records last_attempt_ and
 * attempt_failed_, which ReconnectTask, run as a posted task, reads so it does not reopen a
 * transport that has just failed.
 */
#pragma once
// ConnectionCore: the worker thread. It runs posted tasks one at a time in posting order
// and, after each second without work, the tick: recovery when orders stay unanswered,
// timed attempts to open the session while one is wanted, and the status text to the
// brokers. A failing task or tick is reported and the worker goes on.
#include "gateway/session/connection_core.h"
#include "platform/com/activation.h"

namespace mvr4::server {

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::AsyncProcess() {
    // The thread joins COM in the multithreaded apartment for its whole life; if that fails, the
    // worker ends at once, running no task or tick, and skips CoUninitialize because there is no
    // join to balance.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        return;
    }
    for (;;) {
        // The result indexes the handles in the order passed: 0 is kill_ and 1 is task_event_;
        // WAIT_TIMEOUT means kTickMs passed with neither set, so a tick runs only when no task
        // woke the wait.
        const DWORD result = clock_->WaitForWork(kill_, task_event_, kTickMs);
        if (result == WAIT_OBJECT_0) {
            break;
        }
        if (result == WAIT_OBJECT_0 + 1) {
            RunOneTask();
        } else if (result == WAIT_TIMEOUT) {
            Tick();
        } else {
            // Any other result ends the loop after the report; CoUninitialize still runs.
            Error(KOV_E_WAIT_FAILED, mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, "
                                                        u"[WaitForMultipleObjects(WAIT_FAILED)])",
                                                        int{N}));
            break;
        }
    }
    CoUninitialize();
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::RunOneTask() {
    Task task;
    // A wake-up that finds the queue empty runs nothing; a failed HRESULT and a thrown exception
    // are each reported, and the worker goes on.
    if (tasks_.try_pop(task)) {
        try {
            const HRESULT hr = task();
            if (FAILED(hr)) {
                Error(hr, mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, [Error <0x%lx> "
                                             u"executing asynchronous task])",
                                             int{N}, static_cast<std::uint32_t>(hr)));
            }
        } catch (...) {
            Error(KOV_E_EXCEPTION, mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, "
                                                      u"[Exception error <1>])",
                                                      int{N}));
        }
    }
    if (!tasks_.empty()) {
        task_event_.Set(); // one task per wake-up, so a stop is seen between tasks
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::WatchOutstanding(
    std::uint32_t now) noexcept {
    try {
        if (IsConnectionOK() != S_OK) {
            return;
        }
        // Every outstanding place is taken, e.g. max_outstanding 1 with one unanswered order.
        const bool at_limit = outstanding_.Count() >= limits_.max_outstanding;
        // Recovery starts only while rejections are under their limit; when they are over it at
        // the limit, recovering_ keeps whatever value it had.
        if (at_limit && !rejects_.IsOverLimit(limits_.max_rejects)) {
            Trace(mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, [WAIT_OBJECT_0+1(action): "
                                     u"MaxOutstandingMessages reached. Trying to recover...])",
                                     int{N}));
            // The start is taken only on entry, so later ticks at the limit do not push it forward
            // and max_recovery_timeout can expire.
            if (!recovering_) {
                recovery_start_ = now;
                recovering_ = true;
            }
        } else if (recovering_ && !at_limit) {
            recovering_ = false;
        }
    } catch (...) {
        Error(
            KOV_E_EXCEPTION,
            mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, [Exception error <2>])", int{N}));
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::Tick() noexcept {
    try {
        const std::uint32_t now = clock_->Now();
        WatchOutstanding(now);
        // Tick counts are compared by difference, which stays right across their wrap.
        if (recovering_) {
            // Example across the wrap: recovery_start_ 0xFFFFFFF0 and now 5 give 5 - 0xFFFFFFF0 =
            // 21 ms in unsigned arithmetic.
            if (now - recovery_start_ >= limits_.max_recovery_timeout) {
                ReconnectFromTick(now);
            }
        } else if (!protocol_.LoggedIn() && connect_requested_) {
            const std::uint32_t every = limits_.auto_connect_timeout;
            if (first_attempt_pending_.exchange(false)) {
                last_attempt_ = now - every; // the next tick attempts
            } else if (now - last_attempt_ >= every) {
                ReconnectFromTick(now);
            }
        }
        // The status goes out on every tick, whichever branch ran.
        SendStatus();
    } catch (...) {
        try {
            Error(KOV_E_EXCEPTION, mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, "
                                                      u"[WAIT_TIMEOUT Exception error <5>])",
                                                      int{N}));
        } catch (...) {
            // reporting failed too (out of memory); the next tick tries again
        }
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::OpenAttempt(std::uint32_t now) {
    // Set before the open, so the spacing counts from the start of this attempt, not from its end.
    last_attempt_ = now;
    logins_at_attempt_ = protocol_.LoginsAccepted();
    attempt_failed_ = false;
    const HRESULT hr = protocol_.OpenTransport(connect_timeout_);
    // A failure leaves recovery_start_ as it was, so while recovering, the next tick is still past
    // max_recovery_timeout and tries again.
    if (FAILED(hr)) {
        attempt_failed_ = true;
    } else if (recovering_) {
        recovery_start_ = now; // a recovery that stays stuck tries again later
    }
    return hr;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::ReconnectFromTick(std::uint32_t now) {
    // Only a session that is both logged in and connected is dropped first; otherwise the open
    // goes ahead without a disconnect.
    if (protocol_.LoggedIn() && protocol_.Connected()) {
        protocol_.Disconnect(true);
    }
    Trace(mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, [Reconnect started. Disconnect() "
                             u"fired])",
                             int{N}));
    const HRESULT hr = OpenAttempt(now);
    if (FAILED(hr)) {
        Error(hr,
              mvr::text::FormatW(u"Connection::AsyncProcess(CID=%d, [Error <0x%lx> trying to "
                                 u"Protocol::OpenConnection() Error: %s)",
                                 int{N}, static_cast<std::uint32_t>(hr), protocol_.LastError()));
    }
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
HRESULT ConnectionCore<Message, Store, ClientBook, N, Protocol>::ReconnectTask() {
    // With no request pending, the task does nothing and reports success.
    if (!connect_requested_) {
        return S_OK;
    }
    const std::uint32_t now = clock_->Now();
    // A transport that fails at once would otherwise be reopened in a tight loop; the
    // tick's timed attempts take over.
    if (attempt_failed_ && now - last_attempt_ < limits_.auto_connect_timeout) {
        // Example: with auto_connect_timeout 30000 and a failure 12000 ms ago, the task returns
        // S_OK without touching the session.
        Trace(mvr::text::FormatW(u"Connection::Reconnect(CID=%d, [The last attempt failed %lu ms "
                                 u"ago; the next one waits for its time])",
                                 int{N}, now - last_attempt_.load()));
        return S_OK;
    }
    // Unlike ReconnectFromTick, this drops the session whatever its state before the new open.
    protocol_.Disconnect(true);
    const HRESULT hr = OpenAttempt(now);
    // The failure is reported here and, because it is returned, again by RunOneTask.
    if (FAILED(hr)) {
        Error(KOV_E_FAILURE, mvr::text::FormatW(u"Connection::Reconnect(CID=%d, [lambda Task: "
                                                u"Problem executing Reconnect task)",
                                                int{N}));
    }
    return hr;
}

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
void ConnectionCore<Message, Store, ClientBook, N, Protocol>::SendStatus() {
    // The client book is held weakly; once it is gone, no status is sent and no error is raised.
    if (const auto book = client_book_.lock()) {
        book->BroadcastKOVMessage(IsConnectionOK() == S_OK ? connected_text_ : disconnected_text_);
    }
}

} // namespace mvr4::server
