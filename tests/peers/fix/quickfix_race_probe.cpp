// Two threads take one QuickFIX FIX::Mutex in turn, ordered only by a relaxed flag, as a
// peer's main thread and the engine's session thread take a session's: the library reads
// its hold count before it locks, which ThreadSanitizer reports. With "own" the threads race
// on a counter of the probe's own instead, which no suppression of the library may hide.
#include <quickfix/Mutex.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

void Touch(bool own, FIX::Mutex& mutex, int& counter) {
    if (own) {
        ++counter;
    } else {
        FIX::Locker hold(mutex);
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool own = argc > 1 && std::strcmp(argv[1], "own") == 0;
    FIX::Mutex mutex;
    int counter = 0;
    std::atomic<bool> first_done(false);
    std::thread first([&] {
        Touch(own, mutex, counter);
        first_done.store(true, std::memory_order_relaxed);
    });
    while (!first_done.load(std::memory_order_relaxed))
        std::this_thread::yield();
    Touch(own, mutex, counter);
    first.join();
    return 0;
}
