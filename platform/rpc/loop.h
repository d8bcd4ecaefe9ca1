#pragma once
// The process's one I/O thread: a kj event loop that every connection, listener and
// remote call of this process runs on. Other threads hand it work through a queue
// that an eventfd wakes the loop for (std::mutex based, so thread checkers see every
// hand-over); nothing here blocks the loop.
#include <kj/async-io.h>
#include <kj/async.h>

#include <functional>
#include <memory>

namespace mvr::rpc::detail {

class Loop {
public:
    // The process's loop, started on first use.
    static Loop& Get();
    // True once the loop has ended at the end of the process (objects destroyed later
    // leave their kj parts alone). The Loop itself is never destroyed: a thread still at
    // work while the process ends (a call or a callback under way) may ask it for work,
    // and is refused.
    static bool Gone();
    // True while the process's loop runs: it has been started (this never starts it) and
    // has not ended.
    static bool Running();

    // Runs `f` on the loop thread and returns when it has run (at once when called on
    // the loop thread). False when the loop has stopped.
    bool Run(const std::function<void()>& f);
    // Queues `f` for the loop thread and returns at once. False when the loop has
    // stopped (`f` is then destroyed without running).
    bool Post(std::function<void()> f);

    bool OnLoopThread() const;

    // Only on the loop thread.
    kj::AsyncIoProvider& Io() { return *io_; }
    kj::LowLevelAsyncIoProvider& LowLevel() { return *low_level_; }
    kj::Timer& Timer() { return io_->getTimer(); }
    // Keeps a promise running until it ends (errors are dropped).
    void Detach(kj::Promise<void> promise);

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Only Get() makes one.
    class Key {
        friend class Loop;
        Key() = default;
    };
    explicit Loop(Key);

private:
    void Main();
    void Drain();
    // Ends the loop thread (at the end of the process): work still queued and the
    // promises it runs are dropped, and the calls waiting on them are told.
    void Stop();

    struct State;
    std::unique_ptr<State> state_;
    kj::AsyncIoProvider* io_ = nullptr;
    kj::LowLevelAsyncIoProvider* low_level_ = nullptr;
};

// Keeps what can no longer be destroyed (kj objects once the loop has ended, as the
// process ends) until the process is gone, never destroyed and never lost track of.
void KeepToTheEnd(std::shared_ptr<void> left);
template <class T> void KeepToTheEnd(std::unique_ptr<T> left) {
    KeepToTheEnd(std::shared_ptr<void>(left.release(), [](void*) {}));
}

// An object that lives on the loop thread: made there and destroyed there, whichever
// thread lets go of it.
template <class T> class LoopOwned {
public:
    LoopOwned() = default;
    explicit LoopOwned(std::unique_ptr<T> value) : value_(std::move(value)) {}
    LoopOwned(LoopOwned&&) noexcept = default;
    LoopOwned& operator=(LoopOwned&& o) noexcept {
        Reset();
        value_ = std::move(o.value_);
        return *this;
    }
    ~LoopOwned() { Reset(); }

    T* Get() const { return value_.get(); }
    T* operator->() const { return value_.get(); }
    explicit operator bool() const { return value_ != nullptr; }

    void Reset() {
        if (!value_)
            return;
        auto doomed = std::move(value_);
        if (!Loop::Gone())
            Loop::Get().Run([&] { doomed.reset(); });
        // The loop has stopped: the value cannot be destroyed on it, and kj objects must
        // not be destroyed elsewhere, so it is left to the end of the process.
        if (doomed)
            KeepToTheEnd(std::move(doomed));
    }

private:
    std::unique_ptr<T> value_;
};

} // namespace mvr::rpc::detail
