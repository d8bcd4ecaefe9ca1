#pragma once
// The door between a transport's threads and the session they call. A transport may keep
// its sink pointer, and run threads, after the session is gone; every call passes this
// gate, which lets it through only while the session lives. Closing the gate waits (with a
// bound) for the calls already inside, so the session is never freed under one of them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mvr::sync {

template <class Target> class SinkGate {
public:
    explicit SinkGate(Target* target) : target_(target) {}
    SinkGate(const SinkGate&) = delete;
    SinkGate& operator=(const SinkGate&) = delete;

    // Holds the gate open for one call; converts to false when the gate is closed.
    class Pass {
    public:
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (target_ != nullptr) {
                gate_.Leave();
            }
        }
        explicit operator bool() const { return target_ != nullptr; }
        Target* operator->() const { return target_; }

    private:
        friend class SinkGate;
        Pass(SinkGate& gate, Target* target) : gate_(gate), target_(target) {}
        SinkGate& gate_;
        Target* target_;
    };

    Pass Enter() {
        std::lock_guard lock(mutex_);
        if (target_ == nullptr) {
            return Pass(*this, nullptr);
        }
        ++inside_;
        Held().push_back(this);
        return Pass(*this, target_);
    }

    // Lets no further call through and waits up to `bound` for the calls inside to
    // leave; a call on the closing thread itself is not waited for. False when calls
    // were still inside at the bound.
    bool Close(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        target_ = nullptr;
        const auto own = static_cast<std::uint32_t>(std::count(Held().begin(), Held().end(), this));
        return left_.wait_for(lock, bound, [&] { return inside_ <= own; });
    }

private:
    void Leave() {
        std::lock_guard lock(mutex_);
        --inside_;
        auto& held = Held();
        held.erase(std::find(held.rbegin(), held.rend(), this).base() - 1);
        left_.notify_all();
    }
    // The gates this thread is inside, innermost last.
    static std::vector<const SinkGate*>& Held() {
        thread_local std::vector<const SinkGate*> held;
        return held;
    }

    std::mutex mutex_;
    std::condition_variable left_;
    Target* target_;
    std::uint32_t inside_ = 0;
};

} // namespace mvr::sync
