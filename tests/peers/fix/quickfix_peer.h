#pragma once
// What the QuickFIX peers share, in C++14 as QuickFIX's headers need: whole lines printed
// from any thread, messages shown with SOH as '|', an application that prints every message
// it sends, and state that a run waits on with a bound.
#include <quickfix/Application.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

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

} // namespace fixpeer
