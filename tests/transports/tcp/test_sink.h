/*
 * Implements IMCTService for tests. Every callback appends a SinkCall under one mutex and wakes
 * the condition variable, so test threads can wait on what the transport's thread reports. Next
 * hands out the calls of one kind in order through a per-kind cursor, each at most once, while
 * TraceWith and All read the whole record without consuming it. Settings come from a table, a
 * per-name failure overrides the table, and every name asked is logged. One-shot actions for
 * control frames and errors are taken out under the lock and run after it is released, so an
 * action may call back into the sink.
 */
#pragma once
// A transport sink that records every call, answers settings from a table, and lets a
// test wait (with a bound) for the next call of a kind.
#include "interfaces/mct_service.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvr4::server::rare::testing {

enum class Call { control, data, error, trace, connect };

struct SinkCall {
    Call kind;
    int cid = 0;
    HRESULT hr = S_OK;
    std::u16string text; // the whole BSTR, NULs included
};

inline constexpr auto kSinkWait = std::chrono::seconds(30);

class TestSink : public mvr::ComObject<TestSink, IMCTService> {
public:
    void SetSetting(const std::u16string& name, const std::u16string& value) {
        std::lock_guard lock(mutex_);
        settings_[name] = value;
    }
    void FailSetting(const std::u16string& name, HRESULT hr) {
        std::lock_guard lock(mutex_);
        failing_[name] = hr;
    }
    void SetDataReplyResult(HRESULT hr) {
        std::lock_guard lock(mutex_);
        data_result_ = hr;
    }
    // Run once on the transport's thread when NetError arrives (after recording).
    void OnError(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        on_report_ = std::move(action);
    }

    // The next call of `kind` not yet taken, waiting up to the bound.
    std::optional<SinkCall> Next(Call kind, std::chrono::milliseconds bound = kSinkWait) {
        std::unique_lock lock(mutex_);
        // std::map keeps references stable, so the cursor can be advanced inside the wait
        // predicate. It also moves past calls of other kinds, so those are not scanned again. With
        // calls trace, connect, trace, a first Next(trace) returns the first call and leaves the
        // cursor at 1; the second skips connect, returns the third call and leaves the cursor at
        // 3.
        std::size_t& cursor = cursors_[kind];
        std::optional<SinkCall> found;
        // wait_for tests the predicate before it waits, so a call already recorded returns at
        // once; on timeout found stays empty.
        cv_.wait_for(lock, bound, [&] {
            for (; cursor < calls_.size(); ++cursor) {
                if (calls_[cursor].kind == kind) {
                    found = calls_[cursor++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The first trace line containing `part`, waiting up to the bound.
    std::optional<SinkCall> TraceWith(std::u16string_view part,
                                      std::chrono::milliseconds bound = kSinkWait) {
        std::unique_lock lock(mutex_);
        std::optional<SinkCall> found;
        cv_.wait_for(lock, bound, [&] {
            // Scans from the first call every time, so repeated calls return the same trace line.
            for (const auto& call : calls_) {
                if (call.kind == Call::trace && call.text.find(part) != std::u16string::npos) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<SinkCall> All(Call kind) const {
        std::lock_guard lock(mutex_);
        std::vector<SinkCall> out;
        for (const auto& call : calls_)
            if (call.kind == kind)
                out.push_back(call);
        return out;
    }
    std::vector<std::u16string> SettingsAsked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int PutPropertyCalls() const {
        std::lock_guard lock(mutex_);
        return put_calls_;
    }

    // Run once on the transport's thread when a control frame arrives (after recording).
    void OnControl(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        on_control_ = std::move(action);
    }

    HRESULT NetControlReply(BYTE cid, BSTR text) override {
        Record(Call::control, cid, S_OK, text);
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            // std::exchange empties the slot, so the action runs for one control frame only.
            action = std::exchange(on_control_, nullptr);
        }
        if (action)
            action();
        return S_OK;
    }
    HRESULT NetDataReply(BYTE cid, BSTR text) override {
        Record(Call::data, cid, S_OK, text);
        std::lock_guard lock(mutex_);
        // Once a result is set, every later data frame gets that result.
        return data_result_;
    }
    HRESULT NetError(BYTE cid, HRESULT hr, BSTR text) override {
        Record(Call::error, cid, hr, text);
        RunAction();
        return S_OK;
    }
    HRESULT NetTrace(BYTE cid, HRESULT hr, BSTR text) override {
        return Record(Call::trace, cid, hr, text);
    }
    HRESULT NetConnect(BYTE cid, HRESULT hr) override {
        return Record(Call::connect, cid, hr, nullptr);
    }
    HRESULT get_property(BYTE, BSTR name, BSTR* value) override {
        std::lock_guard lock(mutex_);
        const std::u16string key(mvr::BstrView(name));
        asked_.push_back(key);
        // A failure set for a name wins over any value and leaves *value untouched, and the name
        // is still logged as asked.
        if (const auto f = failing_.find(key); f != failing_.end())
            return f->second;
        const auto found = settings_.find(key);
        *value = SysAllocString(found != settings_.end() ? found->second.c_str() : u"");
        return S_OK;
    }
    HRESULT put_property(BYTE, BSTR, BSTR) override {
        std::lock_guard lock(mutex_);
        ++put_calls_;
        return S_OK;
    }

private:
    HRESULT Record(Call kind, BYTE cid, HRESULT hr, BSTR text) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({kind, cid, hr, std::u16string(mvr::BstrView(text))});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        cv_.notify_all();
        return S_OK;
    }
    void RunAction() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = std::exchange(on_report_, nullptr);
        }
        if (action)
            action();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SinkCall> calls_;
    std::map<Call, std::size_t> cursors_;
    std::map<std::u16string, std::u16string> settings_;
    std::map<std::u16string, HRESULT> failing_;
    std::vector<std::u16string> asked_;
    int put_calls_ = 0;
    HRESULT data_result_ = S_OK;
    std::function<void()> on_report_;
    std::function<void()> on_control_;
};

} // namespace mvr4::server::rare::testing
