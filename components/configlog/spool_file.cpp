#include "components/configlog/spool_file.h"

#include "components/configlog/event_source.h"
#include "components/configlog/report_text.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "platform/time/date_format.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mvr::configlog {

namespace {
constexpr DWORD kErrorSharingViolation = 32;
} // namespace

HRESULT SpoolFile::Open(const std::u16string& fileName, LONG maxPendingSignals,
                        std::shared_ptr<SpoolFile>* out) {
    auto file = std::make_shared<SpoolFile>(Key{});
    file->fileName_ = fileName;
    const std::string path = mvr::text::ToUtf8(fileName);
    file->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (file->fd_ < 0)
        return HresultFromErrno(errno);
    // Others may read the file while it is open, but not write it.
    if (::flock(file->fd_, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? HRESULT_FROM_WIN32(kErrorSharingViolation)
                                    : HresultFromErrno(errno);
    DWORD error = ERROR_SUCCESS;
    file->stop_ = sync::Event::Create(sync::ResetMode::manual, false, &error);
    if (file->stop_)
        file->stopped_ = sync::Event::Create(sync::ResetMode::manual, false, &error);
    if (file->stopped_)
        file->pending_ = sync::Semaphore::Create(0, maxPendingSignals, &error);
    if (!file->pending_)
        return HRESULT_FROM_WIN32(error);
    *out = std::move(file);
    return S_OK;
}

SpoolFile::~SpoolFile() {
    if (writer_.joinable()) {
        // The writer itself may hold the last reference.
        if (writer_.get_id() == std::this_thread::get_id())
            writer_.detach();
        else
            writer_.join();
    }
    closeFile();
    if (failureSource_)
        DeregisterEventSource(failureSource_);
}

void SpoolFile::SetFailureReport(HANDLE eventSource, std::u16string signature) {
    failureSource_ = eventSource;
    signature_ = std::move(signature);
}

HRESULT SpoolFile::Start(std::shared_ptr<SpoolFile> self, DWORD timeoutMs) {
    timeoutMs_ = timeoutMs;
    // Running from the start, so that the first report already reaches the file.
    running_.store(true, std::memory_order_release);
    try {
        writer_ = std::thread(&SpoolFile::WriterLoop, std::move(self));
    } catch (const std::system_error& e) {
        running_.store(false, std::memory_order_release);
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(e.code().value()));
    }
    return S_OK;
}

bool SpoolFile::Queue(std::string line) {
    bool first = false;
    {
        // Checked under the lock the writer takes to stop accepting: a line accepted
        // here is one the writer's last pass still finds.
        const std::lock_guard lock(linesLock_);
        if (!running_.load(std::memory_order_acquire))
            return false;
        first = lines_.empty();
        lines_.text += line;
        lines_.ends.push_back(lines_.text.size());
    }
    // The writer empties the whole queue at every wake, so only the line that finds it
    // empty wakes it: the lines behind it go with the same batch, and a busy log costs
    // the reporting threads no wake-up per line. At the maximum the line stays queued all
    // the same: the writer wakes after its quiet time at the latest.
    if (first)
        pending_->Release(1);
    return true;
}

bool SpoolFile::Stop(DWORD waitMs) {
    if (abandoned_)
        return false;
    if (!writer_.joinable()) {
        closeFile();
        return true;
    }
    stop_->Set();
    if (stopped_->Wait(waitMs) != WAIT_OBJECT_0) {
        writer_.detach(); // it keeps this state alive until it ends
        abandoned_ = true;
        return false;
    }
    writer_.join();
    closeFile();
    return true;
}

void SpoolFile::WriterLoop(std::shared_ptr<SpoolFile> self) {
    try {
        sync::Waitable* const objects[] = {self->stop_.get(), self->pending_.get()};
        for (;;) {
            const DWORD result = sync::WaitForMultiple(objects, self->timeoutMs_);
            if (result == WAIT_OBJECT_0) {
                self->stopAccepting();
                self->writePending(Until::Empty);
                break;
            }
            if (result == WAIT_OBJECT_0 + 1 || result == WAIT_TIMEOUT) {
                self->writePending(Until::BatchDone);
                if (FAILED(self->Failure()))
                    break;
                if (result == WAIT_TIMEOUT && self->fd_ >= 0)
                    ::fdatasync(self->fd_);
                continue;
            }
            std::this_thread::yield();
        }
    } catch (...) {
        self->fail(DISP_E_EXCEPTION);
    }
    self->stopAccepting();
    self->stopped_->Set();
}

void SpoolFile::stopAccepting() {
    const std::lock_guard lock(linesLock_);
    running_.store(false, std::memory_order_release);
}

// Takes the lines queued so far: reports that keep coming while they are written wait
// for the next batch, so the writer gets back to its stop event in between.
void SpoolFile::takeLines() {
    // A flood's room is given back rather than kept for ever.
    constexpr std::size_t kKeptRoom = 1 << 20;
    if (taken_.text.capacity() > kKeptRoom)
        taken_ = Lines{};
    taken_.clear();
    const std::lock_guard lock(linesLock_);
    std::swap(taken_, lines_);
}

void SpoolFile::writePending(Until until) {
    for (;;) {
        takeLines();
        if (taken_.empty() || FAILED(Failure()))
            return;
        if (const HRESULT hr = writeLines(taken_); FAILED(hr))
            fail(hr);
        if (until == Until::BatchDone)
            return;
    }
}

// The lines of one batch, each stamped with the time, in as few writes as their size allows:
// a busy log costs one system call per batch, not one per line.
HRESULT SpoolFile::writeLines(const Lines& lines) {
    constexpr std::size_t kChunk = 65536;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const auto time = mvr::time::FormatTime(now, u"HH':'mm':'ss");
    if (!time)
        return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    const std::string stamp = "Time: " + mvr::text::Narrow(*time) + ", ";
    const std::string_view text = lines.text;
    out_.clear();
    std::size_t begin = 0;
    for (const std::size_t end : lines.ends) {
        out_ += stamp;
        out_ += text.substr(begin, end - begin);
        out_ += "\r\n";
        begin = end;
        if (out_.size() >= kChunk) {
            if (const HRESULT hr = writeAll(out_); FAILED(hr))
                return hr;
            out_.clear();
        }
    }
    return out_.empty() ? S_OK : writeAll(out_);
}

HRESULT SpoolFile::writeAll(const std::string& text) {
    if (fd_ < 0)
        return E_FAIL;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const HRESULT hr =
                written < 0 ? HresultFromErrno(errno) : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
            closeFile();
            return hr;
        }
        done += static_cast<std::size_t>(written);
    }
    return S_OK;
}

void SpoolFile::fail(HRESULT hr) {
    failure_.store(hr, std::memory_order_release);
    closeFile();
    if (!failureSource_)
        return;
    const std::u16string line = mvr::text::FormatW(
        u"Scheduler: %s, Module: %s, Function: %s, Code: (0x%x,\"%s\"), Description: %s",
        signature_, u"RegLogSpindle", u"WriteLogLine", hr, SystemText(hr),
        u"Cannot write the log file " + fileName_ + u"; reports no longer reach it.");
    WriteEntry(failureSource_, EVENTLOG_ERROR_TYPE, line);
}

void SpoolFile::closeFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace mvr::configlog
