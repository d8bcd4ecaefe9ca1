#pragma once
// The two halves of every remote call: making one from any thread (CallRemote) and
// running an incoming one on a worker thread (Dispatch).
#include "platform/rpc/loop.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/peer.h"
#include "platform/rpc/worker_pool.h"

#include <capnp/capability.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mvr::rpc::detail {

// Every call's outcome carries these two.
struct Outcome {
    HRESULT hr = S_OK;
    ErrorRecord error;
};

// The HRESULT a caller sees for a failure of the transport.
HRESULT HresultOf(const kj::Exception& e);

// Called when a call times out (the server drops a client that stops answering).
using TimeoutHook = std::function<void()>;

// Runs `start(out)` on the loop thread; it returns a promise that fills `out` from the
// answer. Blocks until the answer or `timeout`. The callee's error information
// becomes this thread's. `Out` derives from Outcome.
template <class Out, class Start>
HRESULT CallRemote(std::chrono::milliseconds timeout, Start start, Out& result,
                   TimeoutHook on_timeout = {}) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        Out out;
    };
    if (Loop::Gone()) {
        SetErrorInfo(0, nullptr);
        return result.hr = RPC_E_DISCONNECTED;
    }
    auto waiter = std::make_shared<Waiter>();
    auto finish = [waiter] {
        std::lock_guard lock(waiter->mutex);
        waiter->done = true;
        waiter->cv.notify_all();
    };
    const bool ran = Loop::Get().Run([&] {
        auto call =
            kj::evalNow([&] { return start(waiter->out); }).catch_([waiter](kj::Exception&& e) {
                waiter->out.hr = HresultOf(e);
                waiter->out.error = ErrorRecord();
            });
        auto expiry = Loop::Get()
                          .Timer()
                          .afterDelay(timeout.count() * kj::MILLISECONDS)
                          .then([waiter, on_timeout] {
                              waiter->out.hr = RPC_E_TIMEOUT;
                              waiter->out.error = ErrorRecord();
                              if (on_timeout)
                                  on_timeout();
                          });
        Loop::Get().Detach(call.exclusiveJoin(kj::mv(expiry)).then(finish));
    });
    if (!ran) {
        SetErrorInfo(0, nullptr);
        return result.hr = RPC_E_DISCONNECTED;
    }
    {
        std::unique_lock lock(waiter->mutex);
        // The loop enforces the time-out; this bound only guards against a stopped loop.
        if (!waiter->cv.wait_for(lock, timeout + std::chrono::seconds(5),
                                 [&] { return waiter->done; })) {
            SetErrorInfo(0, nullptr);
            return result.hr = RPC_E_TIMEOUT;
        }
    }
    result = std::move(waiter->out);
    if (FAILED(result.hr))
        PutErrorInfo(result.error);
    else
        SetErrorInfo(0, nullptr);
    return result.hr;
}

// Where an incoming call runs and as whom.
struct CallSite {
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<WorkerPool::Lane> lane; // the connection's turn in the pool
    std::shared_ptr<const PeerInfo> peer;   // null for callbacks into a client
};

// Runs `work(out)` (returns the HRESULT) on a worker thread with the caller's context,
// then `fill(out)` on the loop thread to write the answer.
// A fulfiller that may be let go of on any thread: it is destroyed on the loop thread.
template <class T> class LoopFulfiller {
public:
    explicit LoopFulfiller(kj::Own<kj::PromiseFulfiller<T>> f) : f_(kj::mv(f)) {}
    LoopFulfiller(const LoopFulfiller&) = delete;
    LoopFulfiller& operator=(const LoopFulfiller&) = delete;
    ~LoopFulfiller() {
        if (!f_ || (!Loop::Gone() && Loop::Get().OnLoopThread()))
            return;
        auto doomed = std::make_shared<kj::Own<kj::PromiseFulfiller<T>>>(kj::mv(f_));
        if (!Loop::Gone() && Loop::Get().Post([doomed] { *doomed = nullptr; }))
            return;
        // The loop has ended, and its promises with it; no kj object may be destroyed off
        // it, and the process is ending: the fulfiller is left to the end.
        (void)std::make_unique<std::shared_ptr<kj::Own<kj::PromiseFulfiller<T>>>>(std::move(doomed))
            .release();
    }
    // Loop thread only.
    void Fulfill(T&& value) {
        if (f_ && f_->isWaiting())
            f_->fulfill(kj::mv(value));
    }

private:
    kj::Own<kj::PromiseFulfiller<T>> f_;
};

// Runs `work(out)` (returns the HRESULT) on a worker thread with the caller's context,
// then `fill(out)` on the loop thread to write the answer.
template <class Out, class Work, class Fill>
kj::Promise<void> Dispatch(const CallSite& site, Work work, Fill fill) {
    auto paf = kj::newPromiseAndFulfiller<Out>();
    auto fulfiller = std::make_shared<LoopFulfiller<Out>>(kj::mv(paf.fulfiller));
    auto job = [fulfiller, work, peer = site.peer]() mutable {
        auto out = std::make_shared<Out>();
        {
            std::optional<security::ScopedCallContext> context;
            if (peer)
                context.emplace(peer->context);
            ScopedPeer scoped_peer(peer.get());
            SetErrorInfo(0, nullptr);
            try {
                out->hr = work(*out);
            } catch (...) {
                out->hr = RPC_E_SERVERFAULT;
            }
            if (FAILED(out->hr))
                out->error = TakeErrorInfo();
            else
                SetErrorInfo(0, nullptr);
        }
        // The fulfiller goes with the answer, so its last owner is on the loop thread.
        Loop::Get().Post([f = std::move(fulfiller), out] { f->Fulfill(std::move(*out)); });
    };
    if (!site.pool->Submit(std::move(job), site.lane)) {
        Out out;
        out.hr = RPC_E_CALL_REJECTED;
        fill(out);
        return kj::READY_NOW;
    }
    return paf.promise.then([fill](Out&& out) mutable { fill(out); });
}

template <class T> struct CapBox { typename T::Client cap; };

// A capability of no known schema made into one of schema `T` (on the loop thread,
// where capabilities are counted); empty when `box` is.
template <class T> LoopOwned<CapBox<T>> Retype(LoopOwned<CapBox<capnp::Capability>> box) {
    LoopOwned<CapBox<T>> typed;
    if (!box || Loop::Gone())
        return typed;
    Loop::Get().Run([&] {
        typed = LoopOwned(std::make_unique<CapBox<T>>(CapBox<T>{box->cap.template castAs<T>()}));
        box.Reset();
    });
    return typed;
}

// What a server's proxy for a client's callback object needs.
struct CallbackLink {
    std::chrono::milliseconds timeout;
    TimeoutHook drop; // a client that stops answering is dropped
};

} // namespace mvr::rpc::detail
