#pragma once
// The two halves of every remote call: making one from any thread (CallRemote) and
// running an incoming one on a worker thread (Dispatch).
#include "platform/rpc/answer_room.h"
#include "platform/rpc/loop.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/outgoing_queue.h"
#include "platform/rpc/peer.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/waker.h"
#include "platform/rpc/worker_pool.h"

#include <capnp/capability.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace mvr::rpc::detail {

// A call refused for now, to be tried again (COM's "retry later").
inline constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = MakeHresult(0x8001010A);

// Every call's outcome carries these two.
struct Outcome {
    HRESULT hr = S_OK;
    ErrorRecord error;
};

// The HRESULT a caller sees for a failure of the transport.
HRESULT HresultOf(const kj::Exception& e);
// The error information a failure of the transport brings: the text the server gave for
// refusing the call or ending the connection, or a TLS alert with which it refused our
// certificate; none for a plain loss of the connection.
ErrorRecord ErrorOf(const kj::Exception& e);
inline constexpr std::string_view kCertificateRefused =
    "the server refused this client's certificate";
inline constexpr std::string_view kTlsEnded = "the server ended the TLS session";
// What a client told the first (a certificate refused) is told when it has none to show.
inline constexpr std::string_view kNoCertificate =
    "the server requires a client certificate, and none is configured (CertFile, KeyFile)";
// The refusal `error` of a client with no certificate: kNoCertificate with the cause
// when the server refused a certificate or ended the session, else `error` as it is.
ErrorRecord WithoutCertificate(const ErrorRecord& error);
// Error information of the layer's own (source "MVR_Rpc").
ErrorRecord LayerError(std::string_view text);
// Why a call the worker pool could not take was refused; it did not run.
inline constexpr std::string_view kNoWorker =
    "refused unrun: the server has no thread free to run the call now; try again";

// Called when a call times out (the server drops a client that stops answering).
using TimeoutHook = std::function<void()>;

// Why a call ends unanswered when the process ends while it is under way.
inline constexpr std::string_view kProcessEnding =
    "the call was ended unanswered: this process is ending";
// Why a client's calls end unanswered when the server stops while they are under way.
inline constexpr std::string_view kServerStopping =
    "the call was ended unanswered: the server is stopping";

// What a waiting call shares between its caller's thread and the loop.
struct CallWait {
    std::mutex mutex;
    Waker waker;            // the calling thread's
    bool started = false;   // the loop has taken up the call
    bool abandoned = false; // the calling thread gave up before it did
    bool done = false;
    // The caller's time ran out on a call kept for its late answer, which may still come.
    bool late = false;
    std::uint64_t touched = 0; // the loop looked at the call while it waits
    // A kept call's: letting go of it (on any thread) lets go of the call on the loop.
    std::shared_ptr<void> release;
};

// On the calling thread: waits until the loop has answered, or the caller's time ran out on
// a call kept for its late answer (true), or the loop has not looked at the call for
// `silence` of this thread's running time (false: it gave up; a loop that has not taken the
// call up yet never will). The loop looks at every call it times at least every kStep; a
// stopped loop answers at once (see CallRemote).
bool AwaitAnswer(CallWait& wait, std::chrono::milliseconds silence);

// A call whose caller's time ran out on a thread that keeps late answers (KeepLateAnswers):
// what its LateAnswer waits on.
struct LateCall {
    std::shared_ptr<CallWait> wait;
    const Outcome* out = nullptr;     // the answer, once `wait` is done (held by `wait`)
    std::shared_ptr<const void> hold; // what keeps the call's connection open
};

// The loop's clock of a call: resolves once the call has waited `timeout` of the loop's
// running time, counted from when `taken` resolves (or fails) when it is given: a callback
// into a client is timed from when the client has taken its message, and is over at once
// when the client was found to take nothing first. `look` runs at every look meanwhile.
kj::Promise<void> CallClock(std::chrono::milliseconds timeout, kj::Maybe<kj::Promise<bool>> taken,
                            std::function<void()> look);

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
        KeepToTheEnd(std::move(doomed));
    }
    // Loop thread only.
    void Fulfill(T&& value) {
        if (f_ && f_->isWaiting())
            f_->fulfill(kj::mv(value));
    }

private:
    kj::Own<kj::PromiseFulfiller<T>> f_;
};

// Runs `start(out)` on the loop thread; it returns a promise that fills `out` from the
// answer. Blocks until the answer or `timeout`, of the loop's running time (its own pauses
// are not the callee's), from when the loop took the call up, or, for a call whose message
// goes out through `sent` (a callback into a client), from when the client has taken it. The
// callee's error information becomes this thread's. `Out` derives from Outcome. `start` is
// used on the loop thread only before the promise it returns; it is never touched once this
// call has returned. On a thread that keeps late answers, a call that runs out of time is
// not let go: it is left to the thread's KeepLateAnswers, holding `hold` (its connection)
// while its answer may still come.
template <class Out, class Start>
HRESULT CallRemote(std::chrono::milliseconds timeout, Start start, Out& result,
                   TimeoutHook on_timeout = {}, std::shared_ptr<SentRef> sent = {},
                   std::shared_ptr<const void> hold = {}) {
    struct Waiter : CallWait {
        Out out;
    };
    // Ends the wait when the loop lets go of the call without an answer: the loop stopped
    // (the process ends) before or while it ran.
    struct Unanswered {
        explicit Unanswered(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
        ~Unanswered() {
            {
                std::lock_guard lock(waiter->mutex);
                if (waiter->done)
                    return;
                waiter->out.hr = RPC_E_DISCONNECTED;
                waiter->out.error = LayerError(kProcessEnding);
                waiter->done = true;
            }
            waiter->waker.Wake();
        }
        Unanswered(const Unanswered&) = delete;
        Unanswered& operator=(const Unanswered&) = delete;
        std::shared_ptr<Waiter> waiter;
    };
    const auto ended = [&result] {
        PutErrorInfo(LayerError(kProcessEnding));
        return result.hr = RPC_E_DISCONNECTED;
    };
    if (Loop::Gone())
        return ended();
    const bool keep = KeepsLateAnswers();
    auto waiter = std::make_shared<Waiter>();
    auto unanswered = std::make_shared<Unanswered>(waiter);
    // Posted, not run: this thread wakes once, for the answer.
    const bool posted =
        Loop::Get().Post([waiter, unanswered, &start, timeout, on_timeout, sent, keep] {
            std::unique_lock lock(waiter->mutex);
            if (waiter->abandoned)
                return;
            waiter->started = true;
            const auto pushed = [&sent] {
                return sent && sent->messages ? sent->messages->Pushed() : 0;
            };
            const std::uint64_t before = pushed();
            auto call =
                kj::evalNow([&] { return start(waiter->out); }).catch_([waiter](kj::Exception&& e) {
                    waiter->out.hr = HresultOf(e);
                    waiter->out.error = ErrorOf(e);
                });
            kj::Maybe<kj::Promise<bool>> let_go;
            if (keep) {
                auto paf = kj::newPromiseAndFulfiller<bool>();
                waiter->release = std::make_shared<LoopFulfiller<bool>>(kj::mv(paf.fulfiller));
                let_go = kj::mv(paf.promise);
            }
            lock.unlock();
            kj::Maybe<kj::Promise<bool>> taken;
            if (pushed() > before)
                taken = sent->messages->Taken(pushed());
            auto expiry = CallClock(timeout, kj::mv(taken), [waiter] {
                              std::lock_guard look(waiter->mutex);
                              ++waiter->touched;
                          }).then([waiter, on_timeout, keep] {
                if (keep) {
                    {
                        std::lock_guard late(waiter->mutex);
                        waiter->late = true;
                    }
                    waiter->waker.Wake();
                } else {
                    waiter->out.hr = RPC_E_TIMEOUT;
                    waiter->out.error = ErrorRecord();
                }
                if (on_timeout)
                    on_timeout();
            });
            auto finished = [waiter] {
                {
                    std::lock_guard done(waiter->mutex);
                    waiter->done = true;
                }
                waiter->waker.Wake();
            };
            KJ_IF_MAYBE (released, let_go) {
                // The time-out tells the caller; the call goes on until it is answered, its
                // connection ends, or the caller lets go of its late answer.
                auto answered = call.fork();
                Loop::Get().Detach(answered.addBranch().exclusiveJoin(kj::mv(expiry)));
                Loop::Get().Detach(answered.addBranch()
                                       .then(kj::mv(finished))
                                       .exclusiveJoin(released->ignoreResult())
                                       .attach(std::shared_ptr<Unanswered>(unanswered)));
                return;
            }
            Loop::Get().Detach(call.exclusiveJoin(kj::mv(expiry))
                                   .then(kj::mv(finished))
                                   .attach(std::shared_ptr<Unanswered>(unanswered)));
        });
    unanswered.reset(); // the loop's alone now
    if (!posted)
        return ended();
    // The loop enforces the time-out; this bound only guards against a loop that stopped
    // turning.
    const bool in_time = AwaitAnswer(*waiter, timeout + std::chrono::seconds(5));
    bool late = false;
    {
        // A call the loop took up may still be answered, once the loop turns again for one
        // that stood still.
        std::lock_guard lock(waiter->mutex);
        late = keep && !waiter->done && !waiter->abandoned;
    }
    if (late)
        LeaveLate(std::make_shared<LateCall>(LateCall{waiter, &waiter->out, std::move(hold)}));
    if (!in_time || late) {
        SetErrorInfo(0, nullptr);
        return result.hr = RPC_E_TIMEOUT;
    }
    result = std::move(waiter->out);
    if (FAILED(result.hr))
        PutErrorInfo(result.error);
    else
        SetErrorInfo(0, nullptr);
    return result.hr;
}

// Where an incoming call runs, as whom, and against whose memory.
struct CallSite {
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<WorkerPool::Lane> lane; // the connection's turn in the pool
    std::shared_ptr<const PeerInfo> peer;   // null for callbacks into a client
    std::shared_ptr<CallerAccount> account; // server: the caller's memory (loop thread only)
    std::shared_ptr<ConnectionUse> use;     // server: the connection's (loop thread only)
    const void* origin = nullptr;           // client: the connection the callbacks come on
    std::shared_ptr<const void> object;     // what an activated object holds while it lives
};

// The client connection whose callback this thread runs, or null.
const void* CurrentOrigin();
// Marks this thread as running a callback that came on `origin` (null: none).
class ScopedOrigin {
public:
    explicit ScopedOrigin(const void* origin);
    ~ScopedOrigin();
    ScopedOrigin(const ScopedOrigin&) = delete;
    ScopedOrigin& operator=(const ScopedOrigin&) = delete;

private:
    const void* previous_;
};

// Why a call is refused before it runs (the caller's memory), with its text; S_OK when
// it may run. Loop thread.
HRESULT Admission(const CallSite& site, ErrorRecord& error);
// On the worker: looks the caller up (once); a failure is logged with its cause and given
// to the caller as RPC_E_SERVERCALL_RETRYLATER with a text.
HRESULT LookUpCaller(const PeerInfo& peer, ErrorRecord& error);

// Whether `Out` may carry a large answer: it tells what its values take on the wire with
// `WireBytes()`. An answer of a status and a few numbers takes next to nothing and has no
// room of its own.
template <class Out> inline constexpr bool kMayAnswerLarge = requires(const Out& out) {
    out.WireBytes();
};

// Runs `work(out)` (returns the HRESULT) on a worker thread with the caller's context,
// then `fill(out)` on the loop thread to write the answer. A call the caller's memory
// does not allow, or one the pool cannot take, is answered at once with its refusal. An
// answer that may be large takes its room against the connection's, the caller's and the
// server's memory bounds before it is made (the method takes it as it gathers, see
// TakeAnswerRoom), and keeps it until its message is sent; one that would pass a bound is
// answered with that refusal in its place.
template <class Out, class Work, class Fill>
kj::Promise<void> Dispatch(const CallSite& site, Work work, Fill fill) {
    {
        Out out;
        out.hr = Admission(site, out.error);
        if (FAILED(out.hr)) {
            fill(out);
            return kj::READY_NOW;
        }
    }
    std::shared_ptr<AnswerRoom> room;
    if constexpr (kMayAnswerLarge<Out>) {
        if (site.use)
            room = std::make_shared<AnswerRoom>(site.use, site.pool);
    }
    auto paf = kj::newPromiseAndFulfiller<Out>();
    auto fulfiller = std::make_shared<LoopFulfiller<Out>>(kj::mv(paf.fulfiller));
    auto job = [fulfiller, work, peer = site.peer, origin = site.origin, room]() mutable {
        auto out = std::make_shared<Out>();
        if (peer)
            out->hr = LookUpCaller(*peer, out->error);
        if (SUCCEEDED(out->hr)) {
            std::optional<security::ScopedCallContext> context;
            if (peer)
                context.emplace(peer->Context());
            ScopedPeer scoped_peer(peer.get());
            ScopedOrigin scoped_origin(origin);
            ScopedAnswerRoom scoped_room(room.get());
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
        // The fulfiller and the room go with the answer, so their last owner is on the
        // loop thread.
        Loop::Get().Post([f = std::move(fulfiller), out, room = std::move(room)] {
            f->Fulfill(std::move(*out));
        });
    };
    if (!site.pool->Submit(std::move(job), site.lane)) {
        Out out;
        out.hr = RPC_E_CALL_REJECTED;
        out.error = LayerError(kNoWorker);
        fill(out);
        return kj::READY_NOW;
    }
    return paf.promise.then([fill, use = site.use, room](Out&& out) mutable {
        if constexpr (kMayAnswerLarge<Out>) {
            if (room) {
                if (auto refused = room->Settle(out.WireBytes())) {
                    out = Out();
                    out.hr = E_OUTOFMEMORY;
                    out.error = std::move(*refused);
                }
            }
        }
        ScopedAnswerMessage answer(use, room);
        fill(out);
    });
}

template <class T> struct CapBox {
    typename T::Client cap;
    // The same object's capability for calls made from a callback into us (the server
    // runs them beside the calls that wait on the callback); none where it gave none.
    std::optional<typename T::Client> nested;
};

// A capability of no known schema made into one of schema `T` (on the loop thread,
// where capabilities are counted); empty when `box` is.
template <class T> LoopOwned<CapBox<T>> Retype(LoopOwned<CapBox<capnp::Capability>> box) {
    LoopOwned<CapBox<T>> typed;
    if (!box || Loop::Gone())
        return typed;
    Loop::Get().Run([&] {
        auto made = std::make_unique<CapBox<T>>(CapBox<T>{box->cap.template castAs<T>(), {}});
        if (box->nested)
            made->nested.emplace(box->nested->template castAs<T>());
        typed = LoopOwned(std::move(made));
        box.Reset();
    });
    return typed;
}

// What a server's proxy for a client's callback object needs.
struct CallbackLink {
    std::chrono::milliseconds timeout;
    TimeoutHook drop; // a client that stops answering is dropped
    // The client's connection's messages: a callback is timed from when the client took it.
    std::shared_ptr<SentRef> sent;
    // The client's connection's nested lane: its calls made for a callback may run while
    // the callback waits.
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<WorkerPool::Lane> nested;
};

// Calls back into a client (from any thread): as CallRemote, with the client's calls
// made for this callback let run beside its connection's other calls meanwhile.
template <class Out, class Start>
HRESULT CallBack(const CallbackLink& link, Start start, Out& result) {
    struct Grant {
        explicit Grant(const CallbackLink& l) : link(l) {
            if (link.pool)
                link.pool->Grant(link.nested, true);
        }
        ~Grant() {
            if (link.pool)
                link.pool->Grant(link.nested, false);
        }
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        const CallbackLink& link;
    } grant(link);
    return CallRemote(link.timeout, std::move(start), result, link.drop, link.sent);
}

} // namespace mvr::rpc::detail
