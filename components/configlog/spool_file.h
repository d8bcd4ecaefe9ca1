#pragma once
// SpoolJournal's dated log file and its writer thread. Reports queue narrow lines; the
// one writer thread stamps each with the time and appends it, and flushes the file to
// disk after a quiet time. The state is shared with the thread, so nothing it uses is
// freed before it ends, however long the owner waited for it.
#include "platform/base/hresult.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvr::configlog {

class SpoolFile {
public:
    static constexpr LONG kMaxPendingSignals = 65536;

    // Opens (creating when missing) the file for appending, taking it for this object
    // alone: another holder makes the open fail with a sharing violation.
    static HRESULT Open(const std::u16string& fileName, LONG maxPendingSignals,
                        std::shared_ptr<SpoolFile>* out);

    struct Key {
    private:
        Key() = default;
        friend class SpoolFile;
    };
    explicit SpoolFile(Key) {}
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Where a write failure is reported (an event source of the owner's signature).
    void SetFailureReport(HANDLE eventSource, std::u16string signature);

    // Starts the writer thread, which flushes after `timeoutMs` without a line.
    HRESULT Start(std::shared_ptr<SpoolFile> self, DWORD timeoutMs);

    // Queues one line while the writer runs; false when it does not.
    bool Queue(std::string line);

    // Asks the writer to write what is queued and end; waits up to `waitMs`. True when
    // the writer has ended (or never ran); the file is then closed.
    bool Stop(DWORD waitMs);

    bool Running() const { return running_.load(std::memory_order_acquire); }
    // S_OK, or the error of the write that failed (the file is closed since).
    HRESULT Failure() const { return failure_.load(std::memory_order_acquire); }

private:
    static void WriterLoop(std::shared_ptr<SpoolFile> self);
    enum class Until { BatchDone, Empty };

    void stopAccepting();
    // Lines queued one after another in one text, each ending where `ends` says: the
    // reporting threads and the writer trade two of these and keep their room, so that a
    // line costs no allocation that another thread frees.
    struct Lines {
        std::string text;
        std::vector<std::size_t> ends;
        bool empty() const { return ends.empty(); }
        void clear() {
            text.clear();
            ends.clear();
        }
    };
    // Fills taken_ with the lines queued so far.
    void takeLines();
    void writePending(Until until);
    HRESULT writeLines(const Lines& lines);
    HRESULT writeAll(const std::string& text);
    void fail(HRESULT hr);
    void closeFile();

    int fd_ = -1;
    std::u16string fileName_;
    DWORD timeoutMs_ = 5000;
    // Held only to move one line in or out, never while writing.
    std::mutex linesLock_;
    Lines lines_;
    // The writer's own: the lines it writes and the text it writes them in.
    Lines taken_;
    std::string out_;
    std::unique_ptr<sync::Event> stop_;
    std::unique_ptr<sync::Event> stopped_;
    std::unique_ptr<sync::Semaphore> pending_;
    std::atomic<bool> running_{false};
    std::atomic<HRESULT> failure_{S_OK};
    HANDLE failureSource_ = nullptr;
    std::u16string signature_;
    std::thread writer_;
    bool abandoned_ = false; // the owner stopped waiting; the writer cleans up itself
};

} // namespace mvr::configlog
