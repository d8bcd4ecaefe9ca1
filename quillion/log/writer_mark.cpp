#include "quillion/log/writer_mark.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace quillion {

namespace {

// Far past the end of any trace log file, so that marks never cover its bytes.
constexpr off_t kMarkBase = off_t{1} << 40;
// Process ids are below 2^22 (the highest pid_max); the bits above number the writers
// that share one process id: more than one stream of a process on the file, or
// processes of different pid namespaces.
constexpr unsigned kProcessIdBits = 22;
constexpr std::uint32_t kProcessIdMask = (1U << kProcessIdBits) - 1;
constexpr std::uint32_t kSharers = 1U << (32 - kProcessIdBits);

struct flock MarkRange(short type, std::uint32_t id) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kMarkBase + static_cast<off_t>(id);
    range.l_len = 1;
    return range;
}

int Fcntl(int fd, int command, struct flock& range) {
    int rc = 0;
    do {
        rc = ::fcntl(fd, command, &range);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Without marks: a process id that the process table does not know has ended.
bool ProcessEnded(std::uint32_t id) {
    const auto pid = static_cast<pid_t>(id & kProcessIdMask);
    return pid == 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

} // namespace

// Every mark of this process, so that a forked child can close the descriptions it
// inherited. The lock is held across fork, so no mark is half made in the child. Kept
// in a list through the marks themselves and never destroyed, so that loggers that
// live until exit can still drop their marks.
struct MarkRegistry {
    std::mutex mutex;
    WriterMark* first = nullptr;
    std::atomic<unsigned> forks{0};

    void add(WriterMark* mark) {
        mark->next_ = first;
        first = mark;
    }
    void forget(WriterMark* mark) {
        for (WriterMark** link = &first; *link; link = &(*link)->next_) {
            if (*link == mark) {
                *link = mark->next_;
                return;
            }
        }
    }

    static void prepare();
    static void parent();
    static void child();
};

namespace {
constinit MarkRegistry g_registry;
static_assert(std::is_trivially_destructible_v<MarkRegistry>);

void RegisterForkHandlers() {
    static const bool registered =
        (::pthread_atfork(&MarkRegistry::prepare, &MarkRegistry::parent, &MarkRegistry::child),
         true);
    (void)registered;
}
} // namespace

void MarkRegistry::prepare() {
    g_registry.mutex.lock();
}

void MarkRegistry::parent() {
    g_registry.mutex.unlock();
}

// Runs in the child before it has any other thread.
void MarkRegistry::child() {
    for (WriterMark* mark = g_registry.first; mark; mark = mark->next_) {
        if (mark->fd_ >= 0)
            ::close(mark->fd_);
        mark->fd_ = -1;
        mark->threadFlag_->clear(std::memory_order_release);
    }
    g_registry.forks.fetch_add(1, std::memory_order_relaxed);
    g_registry.mutex.unlock();
}

unsigned ForkGeneration() {
    return g_registry.forks.load(std::memory_order_relaxed);
}

WriterMark::WriterMark(int fileFd, std::string path, std::atomic_flag& threadFlag)
    : fileFd_(fileFd), path_(std::move(path)), threadFlag_(&threadFlag) {
    RegisterForkHandlers();
    std::lock_guard guard(g_registry.mutex);
    g_registry.add(this);
}

WriterMark::~WriterMark() {
    std::lock_guard guard(g_registry.mutex);
    g_registry.forget(this);
    if (fd_ >= 0)
        ::close(fd_);
}

// A new open file description of the mapped file (not a duplicate, which would share
// another's locks), by the path only where /proc is missing. The mark is exclusive, so
// no two live writers of the file ever have the same id.
std::uint32_t WriterMark::set(std::uint32_t pid) {
    std::lock_guard guard(g_registry.mutex);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    marks_ = false;
    const std::string self = "/proc/self/fd/" + std::to_string(fileFd_);
    int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return pid;
    for (std::uint32_t sharer = 0; sharer < kSharers; ++sharer) {
        const std::uint32_t id = pid + (sharer << kProcessIdBits);
        struct flock range = MarkRange(F_WRLCK, id);
        if (Fcntl(fd, F_OFD_SETLK, range) == 0) {
            fd_ = fd;
            marks_ = true;
            return id;
        }
        if (errno != EAGAIN && errno != EACCES)
            break;
    }
    ::close(fd);
    return pid;
}

bool WriterMark::holderEnded(std::uint32_t id) const {
    if (marks_ && fd_ >= 0) {
        // Our own description's mark does not count: a word holding our id while we do
        // not hold it was left by an earlier process that had our id.
        struct flock probe = MarkRange(F_WRLCK, id);
        if (Fcntl(fd_, F_OFD_GETLK, probe) == 0)
            return probe.l_type == F_UNLCK;
    }
    return ProcessEnded(id);
}

} // namespace quillion
