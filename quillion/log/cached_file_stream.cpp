#include "quillion/log/cached_file_stream.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace quillion {

namespace {
// How long the idle writer thread sleeps before it looks for a full page again; a
// caller that fills a page wakes it sooner.
constexpr auto kIdleWait = std::chrono::milliseconds(20);
} // namespace

CachedFileStream::CachedFileStream(std::size_t pageCount)
    : pageCount_(pageCount), pages_(std::make_unique<unsigned char[]>(pageCount * kPageSize)),
      ready_(std::make_unique<std::atomic<bool>[]>(pageCount)) {}

CachedFileStream::~CachedFileStream() {
    stop();
}

void CachedFileStream::open(const std::string& path) {
    // The file is shared: other processes may read and append to it as well.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("Cannot open log file.");
    writer_ = std::thread([this] { drain(); });
}

std::int32_t CachedFileStream::claimCursor() {
    std::int32_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
        if (cursor != kHeld &&
            cursor_.compare_exchange_weak(cursor, kHeld, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            return cursor;
        if (stop_.load(std::memory_order_acquire))
            return -1;
        if (cursor == kHeld) {
            std::this_thread::yield();
            cursor = cursor_.load(std::memory_order_acquire);
        }
    }
}

void CachedFileStream::wakeWriter() {
    wake_.notify_one();
}

void CachedFileStream::write(const char16_t* text, int count) {
    if (!text)
        return;
    const std::int32_t claimed = claimCursor();
    if (claimed < 0)
        return;
    std::size_t cursor = static_cast<std::size_t>(claimed);
    std::size_t pageEnd = (cursor / kPageSize + 1) * kPageSize;
    const std::size_t limit = count == INT_MAX ? SIZE_MAX : static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < limit && text[i] != u'\0'; ++i) {
        pages_[cursor++] = static_cast<unsigned char>(text[i]);
        if (cursor == pageEnd) {
            const std::size_t page = cursor / kPageSize - 1;
            ready_[page].store(true, std::memory_order_release);
            wakeWriter();
            const std::size_t next = (page + 1) % pageCount_;
            while (ready_[next].load(std::memory_order_acquire))
                std::this_thread::yield();
            cursor = next * kPageSize;
            pageEnd = cursor + kPageSize;
        }
    }
    cursor_.store(static_cast<std::int32_t>(cursor), std::memory_order_release);
}

// The file is written as a text-mode stream would: every LF becomes CR LF, so a line
// ending CR LF reaches the disk as CR CR LF, the form the log readers expect.
void CachedFileStream::writeBytes(const unsigned char* bytes, std::size_t count) {
    std::array<unsigned char, 2 * kPageSize> out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n')
            out[n++] = '\r';
        out[n++] = bytes[i];
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t written = ::write(fd_, out.data() + done, n - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // write errors of the trace file are not reported
        done += static_cast<std::size_t>(written);
    }
}

void CachedFileStream::drain() {
    std::size_t page = 0;
    for (;;) {
        if (ready_[page].load(std::memory_order_acquire)) {
            writeBytes(&pages_[page * kPageSize], kPageSize);
            ready_[page].store(false, std::memory_order_release);
            page = (page + 1) % pageCount_;
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) {
            drainAtStop(page);
            return;
        }
        std::unique_lock lock(wakeMutex_);
        wake_.wait_for(lock, kIdleWait);
    }
}

// Takes the cursor for good (later writes are dropped), then writes what is left:
// pages filled meanwhile and the partial page up to the cursor.
void CachedFileStream::drainAtStop(std::size_t page) {
    std::int32_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
        // A caller that holds the cursor may be waiting for this thread to free a page.
        if (ready_[page].load(std::memory_order_acquire)) {
            writeBytes(&pages_[page * kPageSize], kPageSize);
            ready_[page].store(false, std::memory_order_release);
            page = (page + 1) % pageCount_;
            continue;
        }
        if (cursor != kHeld &&
            cursor_.compare_exchange_weak(cursor, kHeld, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            break;
        std::this_thread::yield();
        cursor = cursor_.load(std::memory_order_acquire);
    }
    while (ready_[page].load(std::memory_order_acquire)) {
        writeBytes(&pages_[page * kPageSize], kPageSize);
        ready_[page].store(false, std::memory_order_release);
        page = (page + 1) % pageCount_;
    }
    const std::size_t start = page * kPageSize;
    const auto end = static_cast<std::size_t>(cursor);
    if (end > start)
        writeBytes(&pages_[start], end - start);
}

void CachedFileStream::stop() {
    stop_.store(true, std::memory_order_release);
    wakeWriter();
    if (writer_.joinable())
        writer_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace quillion
