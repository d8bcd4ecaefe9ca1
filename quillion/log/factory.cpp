#include "quillion/log/factory.h"

#include "quillion/log/trace_logger.h"

#include <atomic>
#include <mutex>

namespace quillion {

namespace {

// Each holder is filled once, under its mutex; a creation that throws leaves it empty
// for a later call to try again. (std::call_once is not used: a throwing callable
// leaves its flag stuck on some runtimes.)
struct Holders {
    std::mutex debugLock;
    std::shared_ptr<WideLogger> debug;
    std::atomic<bool> hasDebug{false};
    std::mutex installLock;
    std::shared_ptr<WideLogger> installed;
    std::atomic<bool> isInstalled{false};
};

Holders& TheHolders() {
    static Holders holders;
    return holders;
}

template <class Make> std::shared_ptr<WideLogger> Install(Make make) {
    Holders& h = TheHolders();
    if (!h.isInstalled.load(std::memory_order_acquire)) {
        const std::lock_guard lock(h.installLock);
        if (!h.isInstalled.load(std::memory_order_relaxed)) {
            h.installed = make();
            h.isInstalled.store(true, std::memory_order_release);
        }
    }
    return h.installed;
}

} // namespace

std::shared_ptr<WideLogger> GetDebugLogger() {
    Holders& h = TheHolders();
    if (!h.hasDebug.load(std::memory_order_acquire)) {
        const std::lock_guard lock(h.debugLock);
        if (!h.hasDebug.load(std::memory_order_relaxed)) {
            h.debug = std::make_shared<DebugLogger>();
            h.hasDebug.store(true, std::memory_order_release);
        }
    }
    return h.debug;
}

std::shared_ptr<WideLogger> GetLogger() {
    Holders& h = TheHolders();
    if (h.isInstalled.load(std::memory_order_acquire))
        return h.installed;
    return GetDebugLogger();
}

std::shared_ptr<WideLogger> GetCachedFileLogger(const std::string& path) {
    return Install([&] { return std::make_shared<CachedFileLogger>(path); });
}

std::shared_ptr<WideLogger> GetMemoryMapLogger(const std::string& path) {
    return Install([&] { return std::make_shared<MemoryMapLogger>(path); });
}

std::shared_ptr<WideLogger> GetNullLogger() {
    return Install([] { return std::make_shared<NullLogger>(); });
}

} // namespace quillion
