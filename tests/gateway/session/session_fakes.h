#pragma once
// The far side of a session, which tests cannot have: a scripted transport that speaks the
// real texts (control messages and data frames converted to and from line bytes the way a
// transport does), an owner that keeps what the session tells it and runs posted tasks when
// the test says so, and a reporter that keeps the reports.
#include "gateway/session/handle.h"
#include "gateway/session/session_reporter.h"
#include "interfaces/mct.h"
#include "interfaces/mct_service.h"
#include "interfaces/mct_text.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace session_test {

using namespace mvr4::server;

struct Report {
    char kind; // 'E' error, 'W' warning, 'T' trace
    HRESULT code;
    std::string text;
};

class CapturingReporter final : public ISessionReporter {
public:
    void Error(HRESULT code, std::u16string_view text) noexcept override { Add('E', code, text); }
    void Warning(HRESULT code, std::u16string_view text) noexcept override { Add('W', code, text); }
    void Trace(std::u16string_view text) noexcept override { Add('T', 0, text); }

    std::vector<Report> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Reports whose text holds `part`.
    std::size_t Count(std::string_view part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : reports_) {
            n += r.text.find(part) != std::string::npos;
        }
        return n;
    }
    std::string All() const {
        std::string all;
        for (const auto& r : Reports()) {
            all += r.text + "\n";
        }
        return all;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

private:
    void Add(char kind, HRESULT code, std::u16string_view text) {
        std::lock_guard lock(mutex_);
        reports_.push_back({kind, code, mvr::text::Narrow(text)});
    }
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

struct ControlCall {
    std::string text;
    std::uint32_t sequence;
    bool sent;
    bool store;
};

struct DataCall {
    std::string text;
    std::uint8_t user_id;
    std::uint32_t sequence;
    bool sent;
};

class FakeOwner final : public IHandle {
public:
    HRESULT HandleCTRL(std::u16string_view text, std::uint32_t sequence, bool sent,
                       bool store) override {
        std::lock_guard lock(mutex_);
        control_.push_back({mvr::text::Narrow(text), sequence, sent, store});
        return S_OK;
    }
    HRESULT HandleDATA(std::u16string_view text, std::uint8_t user_id, std::uint32_t sequence,
                       bool sent, std::uint64_t, std::uint64_t) override {
        std::lock_guard lock(mutex_);
        data_.push_back({mvr::text::Narrow(text), user_id, sequence, sent});
        return S_OK;
    }
    HRESULT HandleNetError(std::u16string_view text, HRESULT hr) override {
        std::lock_guard lock(mutex_);
        net_errors_.emplace_back(mvr::text::Narrow(text), hr);
        return S_OK;
    }
    HRESULT PostTask(Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        return S_OK;
    }

    // Runs the queued tasks in order, and those they post; returns their results.
    std::vector<HRESULT> RunTasks() {
        std::vector<HRESULT> results;
        for (;;) {
            Task task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    return results;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            results.push_back(task());
        }
    }
    std::size_t PendingTasks() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    std::vector<ControlCall> Control() const {
        std::lock_guard lock(mutex_);
        return control_;
    }
    std::vector<DataCall> Data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::vector<std::pair<std::string, HRESULT>> NetErrors() const {
        std::lock_guard lock(mutex_);
        return net_errors_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        control_.clear();
        data_.clear();
        net_errors_.clear();
        tasks_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    std::vector<ControlCall> control_;
    std::vector<DataCall> data_;
    std::vector<std::pair<std::string, HRESULT>> net_errors_;
};

// What the exchange sends: a 31-character control message.
inline std::string ExchangeControl(std::uint32_t sequence, int code, std::uint32_t firm_id,
                                   std::string_view data = {}) {
    std::string text = mvr::text::Format("%04u%03d%04u", sequence, code, firm_id);
    text.append(data.substr(0, 20));
    text.resize(31, ' ');
    return text;
}

// A data frame as the exchange sends it on a connection (decimal or base-32 length).
inline std::string ExchangeFrame(std::uint8_t cid, std::uint32_t sequence, char flag,
                                 std::uint32_t firm_id, std::string_view payload) {
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size()) + 13;
    std::string length_text;
    if (cid == 2) {
        constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
        length_text = {kDigits[length / 1024], kDigits[(length / 32) % 32], kDigits[length % 32]};
    } else {
        length_text = mvr::text::Format("%03u", length);
    }
    std::string frame = "\x01" + length_text + flag;
    frame += mvr::text::Format("%08u%04u", sequence, firm_id);
    frame.append(payload);
    frame.push_back('\x03');
    return frame;
}

// A transport whose line is the test: it records what the session writes (as line bytes)
// and hands the session what the test delivers, in the form a transport does.
class FakeTransport final : public mvr::ComObject<FakeTransport, IMCT> {
public:
    HRESULT get_Timeout(LONG* value) override {
        *value = 30000;
        return S_OK;
    }
    HRESULT put_Timeout(LONG) override { return S_OK; }
    HRESULT OpenConnection(LONG cid, IUnknown* notify, ULONG) override {
        mvr::ComPtr<IMCTService> sink;
        const HRESULT hr = notify->QueryInterface(IMCTService::iid, sink.PutVoid());
        std::lock_guard lock(mutex_);
        cid_ = static_cast<BYTE>(cid);
        sink_ = sink;
        ++opened_;
        return hr;
    }
    HRESULT CloseConnection() override {
        std::lock_guard lock(mutex_);
        ++closed_;
        return S_OK;
    }
    HRESULT SendControlMessage(BSTR message) override {
        return Written(control_, control_results_, message);
    }
    HRESULT SendDataMessage(BSTR message) override {
        return Written(data_, data_results_, message);
    }

    // Results the next sends give (S_OK once the script runs out); what a send refused with
    // a code is not recorded as written.
    void ScriptData(std::vector<HRESULT> results) {
        std::lock_guard lock(mutex_);
        data_results_.assign(results.begin(), results.end());
    }
    void ScriptControl(std::vector<HRESULT> results) {
        std::lock_guard lock(mutex_);
        control_results_.assign(results.begin(), results.end());
    }
    // Called inside every send, as a transport thread might call the sink meanwhile.
    void DuringSend(std::function<void(FakeTransport&)> hook) {
        std::lock_guard lock(mutex_);
        during_send_ = std::move(hook);
    }

    HRESULT DeliverControl(const std::string& bytes) {
        return Sink()->NetControlReply(cid_, mvr::WidenFromLine(bytes).Get());
    }
    HRESULT DeliverData(const std::string& bytes) {
        return Sink()->NetDataReply(cid_, mvr::WidenFromLine(bytes).Get());
    }
    mvr::ComPtr<IMCTService> Sink() const {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    BYTE Cid() const { return cid_; }

    std::vector<std::string> ControlSent() const {
        std::lock_guard lock(mutex_);
        return control_;
    }
    std::vector<std::string> DataSent() const {
        std::lock_guard lock(mutex_);
        return data_;
    }
    int Opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    int Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    HRESULT Written(std::vector<std::string>& into, std::deque<HRESULT>& script, BSTR message) {
        std::function<void(FakeTransport&)> hook;
        HRESULT hr = S_OK;
        {
            std::lock_guard lock(mutex_);
            hook = during_send_;
            if (!script.empty()) {
                hr = script.front();
                script.pop_front();
            }
        }
        if (hook) {
            hook(*this);
        }
        std::lock_guard lock(mutex_);
        if (SUCCEEDED(hr)) {
            into.push_back(mvr::NarrowForLine(mvr::BstrView(message)));
        }
        return hr;
    }

    mutable std::mutex mutex_;
    BYTE cid_ = 0;
    mvr::ComPtr<IMCTService> sink_;
    std::vector<std::string> control_;
    std::vector<std::string> data_;
    std::deque<HRESULT> data_results_;
    std::deque<HRESULT> control_results_;
    std::function<void(FakeTransport&)> during_send_;
    int opened_ = 0;
    int closed_ = 0;
};

} // namespace session_test
