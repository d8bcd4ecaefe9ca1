#pragma once
// What the QuickFIX peers share, in C++14 as QuickFIX's headers need: whole lines printed
// from any thread, messages shown with SOH as '|', an application that prints every message
// it sends, and state that a run waits on with a bound.
#include <quickfix/Application.h>
#include <quickfix/Dictionary.h>
#include <quickfix/Log.h>
#include <quickfix/SessionID.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fixpeer {

inline void Print(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

inline std::string Readable(std::string text) {
    for (char& c : text)
        if (c == '\x01')
            c = '|';
    return text;
}

// State changed under a lock by QuickFIX's threads and waited on by the run.
class Watched {
public:
    template <class Pred> bool WaitFor(Pred pred, int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), pred);
    }
    template <class F> void Mark(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f();
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Prints every message it sends as "OUT <text>".
class PrintingApplication : public FIX::Application, public Watched {
public:
    void onCreate(const FIX::SessionID&) override {}
    void toAdmin(FIX::Message& m, const FIX::SessionID&) override {
        Print("OUT " + Readable(m.toString()));
    }
    void toApp(FIX::Message& m, const FIX::SessionID&) throw(FIX::DoNotSend) override {
        Print("OUT " + Readable(m.toString()));
    }
};

// A session that logs on once or again: its id once logged on, and whether it has ended.
class SessionApplication : public PrintingApplication {
public:
    void onLogon(const FIX::SessionID& id) override {
        Mark([&] {
            session_ = id;
            logged_on_ = true;
            ended_ = false;
        });
    }
    void onLogout(const FIX::SessionID&) override {
        Mark([&] {
            logged_on_ = false;
            ended_ = true;
        });
    }

    bool logged_on_ = false, ended_ = false;
    FIX::SessionID session_;
};

// The time of day (UTC) a session's day starts: an hour before now, so that no run meets the
// engine's daily reset, which would start its sequence numbers over in the middle of a test.
inline std::string SessionDayStart() {
    const std::time_t start = std::time(nullptr) - 3600;
    std::tm utc{};
    gmtime_r(&start, &utc);
    char text[9];
    std::strftime(text, sizeof text, "%H:%M:%S", &utc);
    return text;
}

// Called with every message as it comes off the line, before the engine checks it.
using IncomingObserver = std::function<void(const std::string&)>;

// Prints every message as it comes off the line, before the engine checks it, as
// "RECEIVED <text>", and the engine's events (a message refused, and why, among them) as
// "EVENT <text>"; and shows each message to the observer.
class PrintingLog : public FIX::Log {
public:
    explicit PrintingLog(IncomingObserver observer) : observer_(std::move(observer)) {}
    void clear() override {}
    void backup() override {}
    void onIncoming(const std::string& text) override {
        Print("RECEIVED " + Readable(text));
        if (observer_)
            observer_(text);
    }
    void onOutgoing(const std::string&) override {}
    void onEvent(const std::string& text) override { Print("EVENT " + text); }

private:
    IncomingObserver observer_;
};

// The engine owns what it creates until it hands it back to destroy.
class PrintingLogFactory : public FIX::LogFactory {
public:
    explicit PrintingLogFactory(IncomingObserver observer = {}) : observer_(std::move(observer)) {}
    FIX::Log* create() override { return std::make_unique<PrintingLog>(observer_).release(); }
    FIX::Log* create(const FIX::SessionID&) override { return create(); }
    void destroy(FIX::Log* log) override { std::unique_ptr<FIX::Log> ended(log); }

private:
    IncomingObserver observer_;
};

// True once `file` exists, waiting for it at most `seconds`: a test chooses the moment a
// step goes on by making the file.
inline bool Appears(const std::string& file, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::ifstream(file)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every message received is validated against the dictionary at `path` with the engine's
// strict defaults, said outright: no unknown field in a message, no user-defined field
// outside the dictionary, fields in their order and groups, and no field without a value. A
// message that fails is refused with a session Reject and never reaches the application.
inline void ValidateAgainst(FIX::Dictionary& settings, const std::string& path) {
    settings.setString("UseDataDictionary", "Y");
    settings.setString("DataDictionary", path);
    settings.setString("AllowUnknownMsgFields", "N");
    settings.setString("ValidateUserDefinedFields", "Y");
    settings.setString("ValidateFieldsOutOfOrder", "Y");
    settings.setString("ValidateFieldsHaveValues", "Y");
}

// An initiator to 127.0.0.1:<port> at any time of day, reconnecting each second, that keeps
// its sequence numbers in the file store under `store` from one run to the next.
inline FIX::Dictionary InitiatorDefaults(const std::string& port, const std::string& store) {
    FIX::Dictionary defaults;
    defaults.setString("ConnectionType", "initiator");
    const std::string day_start = SessionDayStart(); // one reading: start and end the same
    defaults.setString("StartTime", day_start);
    defaults.setString("EndTime", day_start);
    defaults.setString("HeartBtInt", "30");
    defaults.setString("ResetOnLogon", "N");
    defaults.setString("ReconnectInterval", "1");
    defaults.setString("FileStorePath", store);
    defaults.setString("SocketConnectHost", "127.0.0.1");
    defaults.setString("SocketConnectPort", port);
    return defaults;
}

} // namespace fixpeer
