#pragma once
// The connection's far sides for tests: a clock that moves only when the test says, and a
// client book that keeps what it is told.
#include "gateway/session/client_book.h"
#include "gateway/session/connection_clock.h"
#include "platform/text/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace connection_test {

using namespace mvr4::server;

// The worker waits on this clock: a wait's bound runs out only when the test advances
// the clock past it. Settle() returns once the worker is waiting again with nothing to
// do, so a test sees the whole effect of a tick or a task.
class FakeClock final : public IConnectionClock {
public:
    explicit FakeClock(std::uint32_t start) : now_(start) {}

    std::uint32_t Now() override {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    DWORD WaitForWork(mvr::sync::Event& kill, mvr::sync::Event& task, DWORD bound_ms) override {
        std::unique_lock lock(mutex_);
        kill_ = &kill;
        task_ = &task;
        wait_start_ = now_;
        bound_ = bound_ms;
        for (;;) {
            if (kill.IsSet()) {
                idle_ = false;
                return WAIT_OBJECT_0;
            }
            if (task.TryAcquire()) {
                idle_ = false;
                return WAIT_OBJECT_0 + 1;
            }
            if (now_ - wait_start_ >= bound_ms) {
                idle_ = false;
                return WAIT_TIMEOUT;
            }
            idle_ = true;
            changed_.notify_all();
            // Posted tasks set the event without telling this clock: look again soon.
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        }
    }
    void Pause() override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }

    void Advance(std::uint32_t ms) {
        {
            const std::lock_guard lock(mutex_);
            now_ += ms;
        }
        changed_.notify_all();
    }
    // Waits (bounded) until the worker waits with no task and no bound run out.
    bool Settle() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return idle_ && !kill_->IsSet() && !task_->IsSet() && now_ - wait_start_ < bound_;
        });
    }
    // One tick of the worker, with all it does.
    void Tick() {
        Advance(1000);
        ASSERT_TRUE(Settle());
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) {
            Tick();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t now_;
    std::uint32_t wait_start_ = 0;
    DWORD bound_ = 0;
    bool idle_ = false;
    mvr::sync::Event* kill_ = nullptr;
    mvr::sync::Event* task_ = nullptr;
};

struct BrokerCall {
    std::uint8_t user_id;
    std::string text;
    std::uint32_t reference;
};

struct AdminDataCall {
    std::string text;
    std::uint32_t reference;
    bool sent;
};

class FakeClientBook final : public IClientBook {
public:
    HRESULT NotifyBrokersCTCI(std::uint8_t user_id, std::uint8_t, std::u16string_view text,
                              std::uint32_t reference, std::uint64_t, std::uint64_t) override {
        const std::lock_guard lock(mutex_);
        brokers_.push_back({user_id, mvr::text::Narrow(text), reference});
        return S_OK;
    }
    HRESULT BroadcastKOVMessage(std::u16string_view text) override {
        const std::lock_guard lock(mutex_);
        if (throw_on_status_) {
            throw std::runtime_error("client book failed");
        }
        status_.push_back(mvr::text::Narrow(text));
        return S_OK;
    }
    HRESULT NotifyAdminsCCM(std::uint8_t, std::u16string_view text, bool sent,
                            std::uint64_t) override {
        const std::lock_guard lock(mutex_);
        control_.emplace_back(mvr::text::Narrow(text), sent);
        return S_OK;
    }
    HRESULT NotifyAdminsData(std::uint8_t, std::u16string_view text, std::uint32_t reference,
                             bool sent, std::uint64_t, std::uint64_t) override {
        const std::lock_guard lock(mutex_);
        admin_data_.push_back({mvr::text::Narrow(text), reference, sent});
        return S_OK;
    }
    HRESULT NotifyAdminsError(std::u16string_view text, HRESULT hr) override {
        const std::lock_guard lock(mutex_);
        errors_.emplace_back(mvr::text::Narrow(text), hr);
        return S_OK;
    }

    std::vector<std::string> Status() const {
        const std::lock_guard lock(mutex_);
        return status_;
    }
    std::vector<BrokerCall> Brokers() const {
        const std::lock_guard lock(mutex_);
        return brokers_;
    }
    std::vector<AdminDataCall> AdminData() const {
        const std::lock_guard lock(mutex_);
        return admin_data_;
    }
    std::vector<std::pair<std::string, bool>> Control() const {
        const std::lock_guard lock(mutex_);
        return control_;
    }
    std::vector<std::pair<std::string, HRESULT>> Errors() const {
        const std::lock_guard lock(mutex_);
        return errors_;
    }
    void ThrowOnStatus(bool value) {
        const std::lock_guard lock(mutex_);
        throw_on_status_ = value;
    }

private:
    mutable std::mutex mutex_;
    bool throw_on_status_ = false;
    std::vector<std::string> status_;
    std::vector<BrokerCall> brokers_;
    std::vector<AdminDataCall> admin_data_;
    std::vector<std::pair<std::string, bool>> control_;
    std::vector<std::pair<std::string, HRESULT>> errors_;
};

} // namespace connection_test
