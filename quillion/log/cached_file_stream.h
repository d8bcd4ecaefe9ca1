#pragma once
// The stream of the cached-file logger: callers copy line bytes into a ring of pages
// in memory; one writer thread appends full pages to the file, so no caller ever
// waits for the disk.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillion {

class CachedFileStream {
public:
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kPageCount = 4096;

    // `pageCount` other than kPageCount is for tests that wrap the ring.
    explicit CachedFileStream(std::size_t pageCount = kPageCount);
    ~CachedFileStream();
    CachedFileStream(const CachedFileStream&) = delete;
    CachedFileStream& operator=(const CachedFileStream&) = delete;

    // Opens the file for appending and starts the writer thread. Throws
    // std::runtime_error("Cannot open log file.") when the file does not open.
    void open(const std::string& path);

    // Appends `text` (NUL-terminated; at most `count` units, INT_MAX = up to the NUL),
    // one byte per unit. Lines written after stop() are dropped.
    void write(const char16_t* text, int count);

    // Sets the stop flag, lets the writer thread write what is cached (also the last
    // partial page) and waits for it; the file is closed.
    void stop();

private:
    static constexpr std::int32_t kHeld = INT32_MAX;

    std::int32_t claimCursor();
    void drain();
    void drainAtStop(std::size_t page);
    void writeBytes(const unsigned char* bytes, std::size_t count);
    void wakeWriter();

    const std::size_t pageCount_;
    std::unique_ptr<unsigned char[]> pages_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<std::int32_t> cursor_{0};
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    std::thread writer_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};

} // namespace quillion
