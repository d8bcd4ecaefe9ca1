#include "platform/rpc/loop.h"

#include "platform/registry/immortal.h"

#include <kj/async-unix.h>
#include <kj/debug.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mvr::rpc::detail {

struct Loop::State {
    std::thread thread;
    std::thread::id id;
    int wake_fd = -1;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool started = false;
    bool stopped = false;
    // Loop thread only.
    kj::Maybe<kj::TaskSet> tasks;
    kj::PromiseFulfiller<void>* stop = nullptr;
};

namespace {
std::atomic<bool> g_started{false};
std::atomic<bool> g_gone{false};

struct DropErrors final : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&&) override {}
};
DropErrors g_drop_errors;
} // namespace

Loop& Loop::Get() {
    // OpenSSL first: its clean-up at exit must come after the loop thread has ended, or
    // the thread's OpenSSL state outlives the library.
    [[maybe_unused]] static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
    static registry::Immortal<Loop> loop{Key()};
    // The thread ends with the process's static objects, before OpenSSL's clean-up.
    static const struct AtExit {
        ~AtExit() { (*loop).Stop(); }
    } at_exit;
    return *loop;
}

Loop::Loop(Key) : state_(std::make_unique<State>()) {
    state_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state_->thread = std::thread([this] { Main(); });
    std::unique_lock lock(state_->mutex);
    // Start-up is bounded by the system's ability to make an epoll set.
    state_->ready.wait_for(lock, std::chrono::seconds(30), [&] { return state_->started; });
    g_started = state_->started;
}

void KeepToTheEnd(std::shared_ptr<void> left) {
    struct Kept {
        std::mutex mutex;
        std::vector<std::shared_ptr<void>> all;
    };
    static registry::Immortal<Kept> kept;
    std::lock_guard lock((*kept).mutex);
    (*kept).all.push_back(std::move(left));
}

bool Loop::Gone() {
    return g_gone.load();
}

bool Loop::Running() {
    return g_started.load() && !g_gone.load();
}

void Loop::Stop() {
    Post([this] {
        if (state_->stop)
            state_->stop->fulfill();
    });
    if (state_->thread.joinable())
        state_->thread.join();
    // The wake-up descriptor stays open: a thread may still be posting as the loop ends.
    g_gone = true;
}

void Loop::Drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = read(state_->wake_fd, &count, sizeof count);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(state_->mutex);
        work.swap(state_->queue);
    }
    for (auto& f : work) {
        // A failure of one piece of work must not end the loop.
        KJ_IF_MAYBE (e, kj::runCatchingExceptions([&] { f(); })) {
            (void)e;
        }
    }
}

void Loop::Main() {
    // Never destroyed: objects still alive when the process ends (a connection with a
    // call under way, say) hold promises that cannot be destroyed without their loop.
    const auto context = std::make_shared<kj::AsyncIoContext>(kj::setupAsyncIo());
    auto& io = *context;
    io_ = io.provider.get();
    low_level_ = io.lowLevelProvider.get();
    kj::UnixEventPort::FdObserver wake(io.unixEventPort, state_->wake_fd,
                                       kj::UnixEventPort::FdObserver::OBSERVE_READ);
    auto stop = kj::newPromiseAndFulfiller<void>();
    state_->stop = stop.fulfiller.get();
    state_->tasks.emplace(g_drop_errors);
    {
        std::lock_guard lock(state_->mutex);
        state_->id = std::this_thread::get_id();
        state_->started = true;
    }
    state_->ready.notify_all();
    auto pump = kj::evalLater([] {}).then([&]() -> kj::Promise<void> {
        struct Pump {
            static kj::Promise<void> Next(Loop& loop, kj::UnixEventPort::FdObserver& wake) {
                loop.Drain();
                return wake.whenBecomesReadable().then([&loop, &wake] { return Next(loop, wake); });
            }
        };
        return Pump::Next(*this, wake);
    });
    pump = pump.eagerlyEvaluate(nullptr);
    stop.promise.wait(io.waitScope);
    state_->tasks = nullptr;
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        left.swap(state_->queue);
    }
    left.clear(); // destroyed here, while kj objects they hold can still be destroyed
    state_->stop = nullptr;
    { auto ended = kj::mv(pump); }
    // What the promises let go of queued (a Finish for a call dropped, say) goes out now;
    // the rest stays with the loop to the end of the process.
    io.waitScope.poll();
    KeepToTheEnd(context);
}

bool Loop::OnLoopThread() const {
    return std::this_thread::get_id() == state_->id;
}

bool Loop::Post(std::function<void()> f) {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return false;
        // A queue with work in it has its wake-up pending already (Drain reads the
        // eventfd before it takes the queue).
        wake = state_->queue.empty();
        state_->queue.push_back(std::move(f));
    }
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(state_->wake_fd, &one, sizeof one);
    }
    return true;
}

bool Loop::Run(const std::function<void()>& f) {
    if (OnLoopThread()) {
        f();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool ran = false;
    };
    auto done = std::make_shared<Done>();
    if (!Post([&f, done] {
            f();
            {
                std::lock_guard lock(done->mutex);
                done->ran = true;
            }
            done->cv.notify_all();
        }))
        return false;
    std::unique_lock lock(done->mutex);
    // The loop never blocks, so this ends soon; slices of a second notice a stopped loop.
    while (!done->ran) {
        done->cv.wait_for(lock, std::chrono::seconds(1));
        if (done->ran)
            break;
        std::lock_guard state_lock(state_->mutex);
        if (state_->stopped && state_->queue.empty())
            return false;
    }
    return true;
}

void Loop::Detach(kj::Promise<void> promise) {
    KJ_IF_MAYBE (tasks, state_->tasks)
        tasks->add(kj::mv(promise));
}

} // namespace mvr::rpc::detail
