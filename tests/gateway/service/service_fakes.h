/*
 * Records what the code under test does to its collaborators. FakeConnection writes each lifecycle
 * or command call into a shared ConnectionLog as "<id>:<operation>" and answers it with one fixed
 * HRESULT, while the message-handling calls are answered with S_OK and not recorded. FakeMaker
 * builds one FakeConnection per connection id for Connectivity, and RecordingReporter keeps every
 * error and warning with its code. Each connection holds the log by reference, so the log must
 * outlive every connection the maker produced.
 */
#pragma once
// Fakes for the service tests: a connection that records what the table forwards to it,
// and a reporter that keeps what it is told.
#include "gateway/service/connectivity.h"

#include <mutex>
#include <string>
#include <vector>

namespace mvr4::server::service_test {

// Locked because tests read the calls while connections record from other threads.
struct ConnectionLog {
    std::mutex mutex;
    std::vector<std::string> calls; // "<id>:<operation>"
    // The id goes through std::to_string, so a uint8_t prints as a number and not as a character.
    void Add(std::uint8_t id, const char* what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::to_string(id) + ":" + what);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class FakeConnection final : public GatewayConnection {
public:
    FakeConnection(std::uint8_t id, ConnectionLog& log, HRESULT answer = S_OK)
        : id_(id), log_(log), answer_(answer) {}

    HRESULT HandleCTRL(std::u16string_view, std::uint32_t, bool, bool) override { return S_OK; }
    HRESULT HandleDATA(std::u16string_view, std::uint8_t, std::uint32_t, bool, std::uint64_t,
                       std::uint64_t) override {
        return S_OK;
    }
    HRESULT HandleNetError(std::u16string_view, HRESULT) override { return S_OK; }
    HRESULT PostTask(Task) override { return S_OK; }

    HRESULT Initialize() override { return Record("Initialize"); }
    HRESULT Terminate() override { return Record("Terminate"); }
    HRESULT Connect(long, std::u16string*) override { return Record("Connect"); }
    HRESULT Disconnect(bool) override { return Record("Disconnect"); }
    // Fills in message id 7 and sequence 1 before recording, so callers see a sent message.
    HRESULT SendCTCIMessage(std::uint8_t, std::u16string&, std::uint64_t, std::uint32_t& id,
                            std::uint32_t& sequence, std::uint64_t&) override {
        id = 7;
        sequence = 1;
        return Record("Send");
    }
    HRESULT MonitorLevel(std::uint32_t) override { return Record("MonitorLevel"); }
    HRESULT IsConnectionOK() override { return Record("IsConnectionOK"); }
    // Connection 0 answers 1 and every other connection answers 0.
    HRESULT TracksOutstandings() override { return id_ == 0 ? 1 : 0; }

private:
    HRESULT Record(const char* what) {
        log_.Add(id_, what);
        return answer_;
    }
    std::uint8_t id_;
    ConnectionLog& log_;
    HRESULT answer_;
};

// Makes fake connections; `answers[id]` is what that connection answers.
inline Connectivity::ConnectionMaker FakeMaker(ConnectionLog& log,
                                               std::array<HRESULT, 3> answers = {}) {
    // answers is captured by value and log by reference. answers[id] means ids must lie between 0
    // and 2, and the default {} gives zero, that is S_OK, for all three connections.
    return [&log, answers](std::uint8_t id, std::shared_ptr<GatewayStore>,
                           HKEY) -> std::unique_ptr<GatewayConnection> {
        return std::make_unique<FakeConnection>(id, log, answers[id]);
    };
}

struct Report {
    HRESULT hr;
    std::u16string text;
};

class RecordingReporter final : public ISessionReporter {
public:
    // Errors and warnings land in one list, in call order, with their codes; Trace is dropped.
    void Error(HRESULT code, std::u16string_view text) noexcept override {
        std::lock_guard lock(mutex_);
        reports_.push_back({code, std::u16string(text)});
    }
    void Warning(HRESULT code, std::u16string_view text) noexcept override { Error(code, text); }
    void Trace(std::u16string_view) noexcept override {}
    std::vector<Report> Reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

} // namespace mvr4::server::service_test
