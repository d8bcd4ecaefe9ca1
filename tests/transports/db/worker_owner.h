/*
 * WorkerOwner runs what the session posts through PostTask in queue order on one worker thread,
 * which the constructor starts. It keeps each HandleDATA item and each formatted net error under a
 * single mutex. One condition variable wakes both the worker, when a task arrives or stop is set,
 * and WaitForReceived, when data arrives. The destructor sets stop_ and joins, so tasks still
 * queued at that point never run. KeptReports turns each report into one text line.
 */
#pragma once
// The connection side a session needs, reduced to what the test looks at: posted tasks
// run in order on a worker thread of its own, as a connection's worker runs them, and
// what the session stores or reports is kept.
#include "gateway/session/handle.h"
#include "gateway/session/session_reporter.h"
#include "platform/text/convert.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace omct_test {

// One HandleDATA call, with sent as the session passed it; Received and WaitForReceived count only
// items whose sent is false.
struct StoredData {
    std::string text;
    std::uint32_t sequence;
    bool sent;
};

class WorkerOwner final : public mvr4::server::IHandle {
public:
    // Members start in declaration order and worker_ comes last, so the mutex, queue and flag
    // exist before Run starts.
    WorkerOwner() : worker_([this] { Run(); }) {}
    ~WorkerOwner() {
        {
            std::lock_guard lock(mutex_);
            // Setting stop_ under the lock means the worker's wait predicate cannot check it and
            // then miss the notify.
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    HRESULT HandleCTRL(std::u16string_view, std::uint32_t, bool, bool) override { return S_OK; }
    HRESULT HandleDATA(std::u16string_view text, std::uint8_t, std::uint32_t sequence, bool sent,
                       std::uint64_t, std::uint64_t) override {
        {
            std::lock_guard lock(mutex_);
            data_.push_back({mvr::text::Narrow(text), sequence, sent});
        }
        // This also wakes the worker, which goes back to waiting because its predicate is still
        // false.
        changed_.notify_all();
        return S_OK;
    }
    HRESULT HandleNetError(std::u16string_view text, HRESULT hr) override {
        std::lock_guard lock(mutex_);
        // Writes the code as eight hex digits, then the text; unlike HandleDATA, this does not
        // notify waiters.
        net_errors_.push_back(mvr::text::Format("0x%08x %S", static_cast<unsigned>(hr), text));
        return S_OK;
    }
    HRESULT PostTask(mvr4::server::Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_all();
        return S_OK;
    }

    std::vector<StoredData> Received() const {
        std::lock_guard lock(mutex_);
        std::vector<StoredData> out;
        for (const auto& d : data_) {
            if (!d.sent)
                out.push_back(d);
        }
        return out;
    }
    std::vector<std::string> NetErrors() const {
        std::lock_guard lock(mutex_);
        return net_errors_;
    }
    // Returns false if 30 seconds pass without count unsent items; the predicate is rechecked on
    // each notify.
    bool WaitForReceived(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            std::size_t n = 0;
            for (const auto& d : data_)
                n += !d.sent;
            return n >= count;
        });
    }

private:
    void Run() {
        for (;;) {
            mvr4::server::Task task;
            {
                std::unique_lock lock(mutex_);
                // The one-second bound only re-runs the predicate; a stop request wins even over
                // tasks still queued.
                changed_.wait_for(lock, std::chrono::seconds(1),
                                  [&] { return stop_ || !tasks_.empty(); });
                if (stop_)
                    return;
                if (tasks_.empty())
                    continue;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // The task runs outside the lock, so it may call PostTask or HandleDATA without
            // deadlocking.
            task();
        }
    }

    // Mutable so the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<mvr4::server::Task> tasks_;
    std::vector<StoredData> data_;
    std::vector<std::string> net_errors_;
    bool stop_ = false;
    std::thread worker_;
};

// Keeps the session's reports for a failure message.
class KeptReports final : public mvr4::server::ISessionReporter {
public:
    void Error(HRESULT code, std::u16string_view text) noexcept override { Add("E", code, text); }
    void Warning(HRESULT code, std::u16string_view text) noexcept override { Add("W", code, text); }
    void Trace(std::u16string_view text) noexcept override { Add("T", 0, text); }
    std::string All() const {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    // Add is noexcept, so a formatting or allocation failure is caught and that report is lost.
    void Add(const char* kind, HRESULT code, std::u16string_view text) noexcept {
        try {
            std::lock_guard lock(mutex_);
            all_ += mvr::text::Format("%s 0x%08x %S\n", kind, static_cast<unsigned>(code), text);
        } catch (...) {
        }
    }
    mutable std::mutex mutex_;
    std::string all_;
};

} // namespace omct_test
