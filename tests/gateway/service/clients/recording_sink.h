/*
 * Stands in for a client's callback object in the tests, implementing both the report and monitor
 * callbacks. Every callback goes through Record. Record appends a SinkCall under one mutex and
 * wakes any WaitFor or WaitInside waiter. While Hold is in effect, it then stays inside the call
 * for up to a minute until Let. Finally it returns whatever Answer last set. Tests read the log
 * through Calls and Count, which take the same mutex, so each call shows up as soon as it is
 * entered, held or not.
 */
#pragma once
// A client's callback object for the tests: records every call it gets, answers with a
// result the test chooses, and can be held inside a call (a slow or hung client).
#include "gateway/service/clients/callback.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace mvr4::server::test {

// One callback as received; number carries the send flag, the user state or the error code
// depending on kind, so a VARIANT_TRUE send is stored as -1.
struct SinkCall {
    CallType kind = CallType::none;
    LONG connection = 0;
    std::u16string text;
    ULONG reference = 0;
    ULONGLONG first_time = 0;
    ULONGLONG second_time = 0;
    LONG number = 0;
};

class RecordingSink : public mvr::ComObject<RecordingSink, IReport, IMonitor> {
public:
    // When given, the destructor increments this counter, letting a test count how many sinks were
    // released.
    explicit RecordingSink(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~RecordingSink() override {
        if (destroyed_) {
            ++*destroyed_;
        }
    }

    HRESULT NewCTCIMessage(LONG connection, BSTR text, ULONG reference, ULONGLONG created,
                           ULONGLONG sent) override {
        return Record({CallType::ctci_message, connection, Text(text), reference, created, sent});
    }
    HRESULT NewKOVMessage(BSTR text) override {
        return Record({CallType::kov_message, 0, Text(text)});
    }
    HRESULT NewCCMMessage(LONG connection, BSTR text, LONG send, ULONGLONG time) override {
        // The CCM time goes to second_time while first_time stays zero.
        return Record({CallType::ccm_message, connection, Text(text), 0, 0, time, send});
    }
    HRESULT NewDataMessage(LONG connection, BSTR text, ULONG reference, VARIANT_BOOL send,
                           ULONGLONG first, ULONGLONG second) override {
        return Record(
            {CallType::data_message, connection, Text(text), reference, first, second, send});
    }
    HRESULT NewUser(BSTR machine, LONG state) override {
        return Record({CallType::user, 0, Text(machine), 0, 0, 0, state});
    }
    HRESULT NewKOVError(BSTR text, HRESULT hr) override {
        return Record({CallType::kov_error, 0, Text(text), 0, 0, 0, hr});
    }

    // What every call answers from now on.
    void Answer(HRESULT hr) { answer_.store(hr); }
    // Calls wait inside (at most a minute) until Release().
    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Let() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits (bounded) until a call is inside and held.
    bool WaitInside(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return inside_ > 0; });
    }
    // Waits (bounded) until at least `count` calls of `kind` (none: of any kind) came.
    bool WaitFor(std::size_t count, CallType kind = CallType::none,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return CountLocked(kind) >= count; });
    }
    std::vector<SinkCall> Calls(CallType kind = CallType::none) const {
        std::lock_guard lock(mutex_);
        std::vector<SinkCall> out;
        for (const auto& call : calls_) {
            if (kind == CallType::none || call.kind == kind) {
                out.push_back(call);
            }
        }
        return out;
    }
    std::size_t Count(CallType kind = CallType::none) const {
        std::lock_guard lock(mutex_);
        return CountLocked(kind);
    }

private:
    static std::u16string Text(BSTR text) { return std::u16string(mvr::BstrView(text)); }
    // The caller must hold mutex_; CallType::none counts every call.
    std::size_t CountLocked(CallType kind) const {
        std::size_t n = 0;
        for (const auto& call : calls_) {
            n += kind == CallType::none || call.kind == kind;
        }
        return n;
    }
    // The call is logged and inside_ raised before the hold, so waiters counting calls already see
    // a held call. The answer is read only after the hold ends, so an Answer set meanwhile applies
    // to it.
    HRESULT Record(SinkCall call) {
        std::unique_lock lock(mutex_);
        calls_.push_back(std::move(call));
        ++inside_;
        cv_.notify_all();
        // Bounded at a minute, so a test that never calls Let cannot keep the calling thread
        // inside forever.
        cv_.wait_for(lock, std::chrono::minutes(1), [this] { return !held_; });
        --inside_;
        return answer_.load();
    }

    std::atomic<int>* destroyed_;
    std::atomic<HRESULT> answer_{S_OK};
    // Mutable so the const readers Calls and Count can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SinkCall> calls_;
    bool held_ = false;
    int inside_ = 0;
};

} // namespace mvr4::server::test
