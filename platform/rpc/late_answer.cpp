// Late answers: a call that ran out of time on a thread that keeps them goes on, and its
// caller may wait for its answer still (rpc.h).
#include "platform/rpc/call.h"

namespace mvr::rpc {
namespace {

thread_local KeepLateAnswers* t_keeper = nullptr;

} // namespace

LateAnswer::LateAnswer(std::shared_ptr<detail::LateCall> call) : call_(std::move(call)) {}

LateAnswer::~LateAnswer() {
    std::shared_ptr<void> release;
    {
        const std::lock_guard lock(call_->wait->mutex);
        release = std::move(call_->wait->release);
    }
    // Let go of on the loop, whichever thread this is.
    release.reset();
}

bool LateAnswer::Await(std::chrono::steady_clock::time_point until, HRESULT& hr) {
    detail::CallWait& wait = *call_->wait;
    std::unique_lock lock(wait.mutex);
    while (!wait.done) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // Armed under the lock: the answer, marked done under it, wakes this wait.
        wait.waker.Arm();
        lock.unlock();
        wait.waker.WaitUntil(until);
        lock.lock();
    }
    hr = call_->out->hr;
    if (FAILED(hr))
        detail::PutErrorInfo(call_->out->error);
    else
        SetErrorInfo(0, nullptr);
    return true;
}

KeepLateAnswers::KeepLateAnswers() : outer_(t_keeper) {
    t_keeper = this;
}

KeepLateAnswers::~KeepLateAnswers() {
    t_keeper = outer_;
}

std::unique_ptr<LateAnswer> KeepLateAnswers::Take() {
    return std::move(late_);
}

namespace detail {

bool KeepsLateAnswers() {
    return t_keeper != nullptr;
}

void LeaveLate(std::shared_ptr<LateCall> call) {
    if (t_keeper)
        t_keeper->late_ = std::make_unique<LateAnswer>(std::move(call));
}

} // namespace detail
} // namespace mvr::rpc
