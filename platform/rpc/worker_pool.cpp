#include "platform/rpc/worker_pool.h"

#include "platform/rpc/diagnostics.h"
#include "platform/rpc/waker.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace mvr::rpc::detail {

namespace {
// A thread beyond the ones kept ready ends after this long without work.
constexpr auto kIdleRetire = std::chrono::seconds(10);
// Bounded waits: the stop flag and the idle time are looked at this often at least.
constexpr auto kWaitSlice = std::chrono::milliseconds(500);
// Nested calls may take threads beyond the ceiling up to this many times it in all.
constexpr std::size_t kNestedCeilingFactor = 2;

void ReportNoThread(const std::string& failure, std::size_t threads) {
    if (!failure.empty())
        LogRpcEvent(RpcEvent::thread_failed, "could not start a thread to run calls: " + failure +
                                                 "; serving with the " + std::to_string(threads) +
                                                 " there are");
}
} // namespace

struct WorkerPool::Lane {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    std::size_t running_cap = 0;
    std::size_t queue_cap = 0;
    bool nested = false;
    std::size_t grants = 0; // nested: callbacks into the client in progress
    bool listed = false;    // in State::ready

    // A nested lane's jobs were admitted against its grants: they run at once.
    bool MayRunMore() const { return nested || running < running_cap; }
    // A nested lane takes a job while a callback waits for each job it runs or holds; the
    // one more allows for a job that has answered and not yet given its thread back.
    bool Admits() const {
        if (nested)
            return grants > 0 && running + jobs.size() <= grants;
        return jobs.size() < queue_cap;
    }
};

struct WorkerPool::State {
    // An idle worker's own wake-up: held by the worker and, while it waits, by the pool.
    struct Idler {
        Waker waker;
        bool listed = false; // on the idle stack
        bool woken = false;
    };

    explicit State(Limits l) : limits(l) {
        limits.threads = std::max<std::size_t>(limits.threads, 1);
        limits.max_threads = std::max(limits.max_threads, limits.threads);
    }

    // A job to run now, from the first lane in turn that is below its share; the lane
    // goes to the back of the turn. Null when none may run. Nested lanes stand in front,
    // and the calls of the other lanes never take more than the ceiling's threads
    // together: the threads beyond it are for nested calls.
    std::shared_ptr<Lane> Take(std::function<void()>& job) {
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            auto lane = *it;
            if (!lane->MayRunMore() || (!lane->nested && plain_running >= limits.max_threads))
                continue;
            job = std::move(lane->jobs.front());
            lane->jobs.pop_front();
            --queued;
            if (lane->nested) {
                --nested_queued;
                ++nested_running;
            } else {
                ++plain_running;
            }
            ++lane->running;
            ready.erase(it);
            if (lane->jobs.empty())
                lane->listed = false;
            else
                List(lane);
            return lane;
        }
        return nullptr;
    }
    void List(const std::shared_ptr<Lane>& lane) {
        if (lane->nested)
            ready.push_front(lane);
        else
            ready.push_back(lane);
        lane->listed = true;
    }

    // With the lock held: takes the worker that went idle last off the idle stack, to be
    // told (Notify) once the lock is let go. The last one to wait is woken first: its
    // core is likely still awake and its cache warm, and the ones at the bottom are the
    // ones left to retire.
    std::shared_ptr<Idler> WakeOne() {
        if (idle.empty())
            return nullptr;
        auto idler = std::move(idle.back());
        idle.pop_back();
        idler->listed = false;
        idler->woken = true;
        ++waking;
        return idler;
    }
    // With the lock held: a worker that found work itself, or ends, leaves the stack.
    void Unlist(const std::shared_ptr<Idler>& idler) {
        if (idler->listed)
            std::erase(idle, idler);
        idler->listed = false;
    }
    static void Notify(const std::shared_ptr<Idler>& idler) {
        if (idler)
            idler->waker.Wake();
    }

    Limits limits;
    std::mutex mutex;
    std::vector<std::shared_ptr<Idler>> idle; // waiting workers, the last to wait on top
    std::deque<std::shared_ptr<Lane>> ready;  // lanes with waiting jobs, in turn
    std::shared_ptr<Lane> shared_lane;
    std::list<std::thread> threads;  // running
    std::list<std::thread> finished; // ended on their own, to be joined
    std::size_t queued = 0;
    std::size_t nested_queued = 0;  // of `queued`, on nested lanes
    std::size_t plain_running = 0;  // jobs of lanes that are not nested, running
    std::size_t nested_running = 0; // jobs of nested lanes, running
    std::size_t waking = 0;         // woken off the stack or new, not yet looking for work
    bool stopping = false;
};

namespace {
// A worker that stops its own pool cannot join itself: it is let go.
void JoinAll(std::list<std::thread>& threads) {
    for (auto& t : threads) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}
} // namespace

WorkerPool::WorkerPool(Limits limits) : state_(std::make_shared<State>(limits)) {
    state_->shared_lane = std::make_shared<Lane>();
    state_->shared_lane->running_cap = state_->limits.max_threads;
    state_->shared_lane->queue_cap = state_->limits.queue_limit;
    std::string failure;
    std::size_t started = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Those that cannot be made now are made when calls wait for them.
        for (std::size_t i = 0; i < state_->limits.threads && failure.empty(); ++i)
            Spawn(state_, failure);
        started = state_->threads.size();
    }
    ReportNoThread(failure, started);
}

WorkerPool::~WorkerPool() {
    Stop();
}

std::shared_ptr<WorkerPool::Lane> WorkerPool::NewLane() {
    auto lane = std::make_shared<Lane>();
    lane->running_cap = std::max(state_->limits.threads, state_->limits.max_threads / 4);
    lane->queue_cap = std::max<std::size_t>(64, state_->limits.queue_limit / 4);
    return lane;
}

std::shared_ptr<WorkerPool::Lane> WorkerPool::NewNestedLane() {
    auto lane = std::make_shared<Lane>();
    lane->nested = true;
    return lane;
}

void WorkerPool::Grant(const std::shared_ptr<Lane>& lane, bool start) {
    std::lock_guard lock(state_->mutex);
    if (start)
        ++lane->grants;
    else if (lane->grants > 0)
        --lane->grants;
}

bool WorkerPool::InProgress(const std::shared_ptr<Lane>& lane) const {
    std::lock_guard lock(state_->mutex);
    return lane->running > 0 || !lane->jobs.empty();
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

bool WorkerPool::Spawn(const std::shared_ptr<State>& state, std::string& failure) {
    auto it = state->threads.emplace(state->threads.end());
    try {
        *it = std::thread([state, it] { Work(state, it); });
        ++state->waking; // it looks for work first thing
        return true;
    } catch (const std::exception& e) {
        // Only threads that run count.
        state->threads.erase(it);
        failure = e.what();
        return false;
    }
}

void WorkerPool::Stop() {
    std::deque<std::shared_ptr<Lane>> dropped; // their jobs are destroyed outside the lock
    std::list<std::thread> threads;
    std::vector<std::shared_ptr<State::Idler>> idle;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->ready);
        state_->queued = 0;
        state_->nested_queued = 0;
        threads.splice(threads.end(), state_->threads);
        threads.splice(threads.end(), state_->finished);
        while (auto idler = state_->WakeOne())
            idle.push_back(std::move(idler));
    }
    for (const auto& idler : idle)
        State::Notify(idler);
    {
        std::vector<std::function<void()>> jobs;
        for (auto& lane : dropped) {
            std::lock_guard lock(state_->mutex);
            for (auto& job : lane->jobs)
                jobs.push_back(std::move(job));
            lane->jobs.clear();
            lane->listed = false;
        }
    }
    JoinAll(threads);
}

bool WorkerPool::Submit(std::function<void()> job, const std::shared_ptr<Lane>& given) {
    std::list<std::thread> reaped;
    std::shared_ptr<State::Idler> woken;
    std::string failure;
    std::size_t threads = 0;
    bool taken = false;
    {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        const auto& lane = given ? given : s.shared_lane;
        if (s.stopping || s.queued >= s.limits.queue_limit || !lane->Admits())
            return false;
        // Nested calls run on at most the ceiling's threads at once: beyond, they are
        // refused rather than left waiting on the calls that wait on them.
        if (lane->nested && s.nested_running + s.nested_queued >= s.limits.max_threads)
            return false;
        // Every thread busy (in a call, or in a callback waiting for us): one more, so
        // nested calls never wait for a thread they themselves hold. Idle workers serve
        // nested lanes first.
        const bool may_run = lane->nested || lane->running + lane->jobs.size() < lane->running_cap;
        const std::size_t waiting = (lane->nested ? s.nested_queued : s.queued) + 1;
        bool runnable = true;
        if (may_run && waiting > s.idle.size() + s.waking) {
            // The ordinary calls have the ceiling's threads beside those running nested
            // calls, whatever these hold; the nested calls as many again, twice the ceiling
            // in all.
            const std::size_t ceiling = lane->nested ? kNestedCeilingFactor * s.limits.max_threads
                                                     : s.limits.max_threads + s.nested_running;
            const bool grown = s.threads.size() < ceiling && Spawn(state_, failure);
            // Without a thread a nested call would wait on the calls that wait on it.
            runnable = grown || (!lane->nested && !s.threads.empty());
        }
        if (runnable) {
            lane->jobs.push_back(std::move(job));
            ++s.queued;
            if (lane->nested)
                ++s.nested_queued;
            if (!lane->listed)
                s.List(lane);
            reaped.swap(s.finished);
            woken = s.WakeOne();
            taken = true;
        }
        threads = s.threads.size();
    }
    ReportNoThread(failure, threads);
    State::Notify(woken);
    JoinAll(reaped);
    return taken;
}

void WorkerPool::Work(const std::shared_ptr<State>& state, std::list<std::thread>::iterator self) {
    auto& s = *state;
    const auto me = std::make_shared<State::Idler>();
    std::unique_lock lock(s.mutex);
    --s.waking; // counted since Spawn
    auto last_work = std::chrono::steady_clock::now();
    for (;;) {
        std::function<void()> job;
        std::shared_ptr<Lane> lane;
        while (!s.stopping && !(lane = s.Take(job))) {
            if (s.threads.size() > s.limits.threads &&
                std::chrono::steady_clock::now() - last_work > kIdleRetire) {
                s.Unlist(me);
                s.finished.splice(s.finished.end(), s.threads, self);
                return;
            }
            // A worker whose slice ran out keeps its place: the ones long idle stay at
            // the bottom.
            if (!me->listed) {
                me->listed = true;
                me->woken = false;
                s.idle.push_back(me);
            }
            // Not woken (that is seen under the lock): a wake-up left over from an
            // earlier turn is let go, and the next one is for this wait.
            me->waker.Arm();
            lock.unlock();
            me->waker.WaitUntil(std::chrono::steady_clock::now() + kWaitSlice);
            lock.lock();
            if (std::exchange(me->woken, false))
                --s.waking;
        }
        s.Unlist(me);
        if (s.stopping)
            return;
        lock.unlock();
        job();
        job = nullptr; // what the call held goes before the next one
        lock.lock();
        last_work = std::chrono::steady_clock::now();
        --lane->running;
        if (lane->nested)
            --s.nested_running;
        else
            --s.plain_running;
        // The lane may have waited for its share to free up.
        if (lane->listed) {
            auto woken = s.WakeOne();
            lock.unlock();
            State::Notify(woken);
            lock.lock();
        }
    }
}

} // namespace mvr::rpc::detail
