/*
 * Stands in for the gateway service a transport reports to: each IMCTService callback is appended
 * as a SinkCall under one mutex, and the condition variable is signalled so a waiting test wakes.
 * get_property answers from the settings table, so tests fill settings before opening the
 * transport. NetControlReply and NetDataReply return reply_result, which lets a test make delivery
 * fail. Calls, Total, Traces and WaitFor read the record from the test thread while transport
 * threads keep adding to it.
 */
#pragma once
// A sink that keeps what the transport tells it: settings come from a table, every call
// is recorded, and tests wait (bounded) for what they expect.
#include "interfaces/mct_service.h"
#include "platform/text/convert.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace omct_test {

// One recorded callback; hr stays S_OK for the reply, get and put kinds.
struct SinkCall {
    std::string kind; // "control", "data", "error", "trace", "connect", "get", "put"
    HRESULT hr = S_OK;
    std::u16string text; // as delivered, NUL included
};

class FakeSink final : public mvr::ComObject<FakeSink, IMCTService> {
public:
    std::map<std::u16string, std::u16string> settings;
    HRESULT reply_result = S_OK; // what NetControlReply and NetDataReply answer

    HRESULT NetControlReply(BYTE, BSTR m) override { return Add("control", S_OK, m, reply_result); }
    HRESULT NetDataReply(BYTE, BSTR m) override { return Add("data", S_OK, m, reply_result); }
    HRESULT NetError(BYTE, HRESULT hr, BSTR m) override { return Add("error", hr, m); }
    HRESULT NetTrace(BYTE, HRESULT hr, BSTR m) override { return Add("trace", hr, m); }
    HRESULT NetConnect(BYTE, HRESULT hr) override { return Add("connect", hr, nullptr); }
    // The request is recorded even when the name is unknown. *value is cleared first, so a miss
    // leaves the caller with a null BSTR and HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). On a hit,
    // the detached BSTR belongs to the caller.
    HRESULT get_property(BYTE, BSTR name, BSTR* value) override {
        *value = nullptr;
        Add("get", S_OK, name);
        std::lock_guard lock(mutex_);
        const auto it = settings.find(std::u16string(mvr::BstrView(name)));
        if (it == settings.end())
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        *value = mvr::Bstr(std::u16string_view(it->second)).Detach();
        return S_OK;
    }
    HRESULT put_property(BYTE, BSTR name, BSTR) override { return Add("put", S_OK, name); }

    // Returns a copy taken under the lock, so callers can iterate while other threads keep adding
    // calls; an empty kind returns every call.
    std::vector<SinkCall> Calls(const std::string& kind = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<SinkCall> out;
        for (const auto& c : calls_) {
            if (kind.empty() || c.kind == kind)
                out.push_back(c);
        }
        return out;
    }
    std::size_t Total() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Narrowed texts of the trace lines, all in one.
    std::string Traces() const {
        std::string all;
        for (const auto& c : Calls("trace"))
            all += mvr::text::Narrow(c.text) + "\n";
        return all;
    }
    // Recounts the calls of kind each time Add signals, and returns false once bound passes
    // without count being reached.
    bool WaitFor(const std::string& kind, std::size_t count,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            std::size_t n = 0;
            for (const auto& c : calls_)
                n += c.kind == kind;
            return n >= count;
        });
    }

private:
    // The lock is dropped before notify_all, so woken waiters do not block straight away on
    // mutex_. hr is stored, and result is what the transport sees.
    HRESULT Add(const char* kind, HRESULT hr, BSTR text, HRESULT result = S_OK) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({kind, hr, std::u16string(mvr::BstrView(text))});
        }
        changed_.notify_all();
        return result;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SinkCall> calls_;
};

} // namespace omct_test
