// Where entries go: the file named by MVR_EVENT_LOG, or the local syslog daemon. Both
// descriptors are kept open between entries, so that an entry is written when the
// process has no descriptor left to open (which is when it matters most).
#include "platform/eventlog/eventlog.h"
#include "platform/sync/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace mvr::eventlog {
namespace {

using Fd = mvr::UniqueFd;

// The BSD syslog header the local daemon expects: "<PRI>Mmm dd hh:mm:ss ".
std::string SyslogHeader(int priority) {
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    strftime(stamp.data(), stamp.size(), "%b %e %H:%M:%S", &local);
    return "<" + std::to_string(priority) + ">" + stamp.data() + " ";
}

std::string SyslogBody(const Entry& entry) {
    std::string line = FormatLine(entry);
    // Drop the time and the source fields: syslog has both already.
    for (int field = 0; field < 2; ++field) {
        const std::size_t blank = line.find(' ');
        line.erase(0, blank == std::string::npos ? line.size() : blank + 1);
    }
    return line;
}

// The log file, open for appending. It is opened again when the variable names another
// file, or when the path no longer leads to the file held (removed or rotated): stat
// needs no descriptor.
class KeptFile {
public:
    // The descriptor for `path`, or -1 with `error` (a Win32 error number).
    int For(const std::string& path, DWORD& error) {
        struct stat st {};
        const bool same = fd_ && path == path_ && stat(path.c_str(), &st) == 0 &&
                          st.st_dev == dev_ && st.st_ino == ino_;
        if (same)
            return fd_.get();
        Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd || fstat(fd.get(), &st) != 0) {
            error = Win32ErrorFromErrno(errno);
            return -1;
        }
        fd_ = std::move(fd);
        path_ = path;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return fd_.get();
    }

private:
    Fd fd_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A datagram socket connected to the local syslog daemon; connected again when the
// daemon has gone away and come back.
class KeptSyslog {
public:
    void Send(const std::string& datagram) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!fd_ && !Connect())
                return;
            if (send(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >=
                    0 ||
                errno == EAGAIN)
                return; // a daemon that cannot keep up loses the entry, never blocks us
            fd_.reset();
        }
    }
    void Open() {
        if (!fd_)
            (void)Connect();
    }

private:
    bool Connect() {
        Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        constexpr std::string_view kDevLog = "/dev/log";
        kDevLog.copy(addr.sun_path, kDevLog.size());
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        fd_ = std::move(fd);
        return true;
    }

    Fd fd_;
};

struct Sinks {
    std::mutex mutex;
    KeptFile file;
    KeptSyslog syslog;
};

Sinks& Kept() {
    static Sinks sinks;
    return sinks;
}

} // namespace

std::optional<std::string> FilePath() {
    const char* path = std::getenv("MVR_EVENT_LOG");
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    return std::string(path);
}

DWORD AppendLine(const std::string& path, const Entry& entry) {
    const std::string line = FormatLine(entry) + "\n";
    auto& kept = Kept();
    const std::lock_guard lock(kept.mutex);
    DWORD error = ERROR_SUCCESS;
    const int fd = kept.file.For(path, error);
    if (fd < 0)
        return error;
    // One write per line: O_APPEND keeps lines of several writers whole.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Win32ErrorFromErrno(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

void SendSyslog(int priority, std::string_view ident, std::string_view message) {
    std::string datagram = SyslogHeader(priority);
    datagram += Escape(ident, true);
    datagram += "[" + std::to_string(getpid()) + "]: ";
    datagram += message;
    auto& kept = Kept();
    const std::lock_guard lock(kept.mutex);
    kept.syslog.Send(datagram);
}

void SendSyslog(int priority, const Entry& entry) {
    SendSyslog(priority, entry.source, SyslogBody(entry));
}

DWORD Write(const Entry& entry, int syslog_priority) {
    if (const auto path = FilePath())
        return AppendLine(*path, entry);
    SendSyslog(syslog_priority, entry);
    return ERROR_SUCCESS;
}

void OpenSinks() {
    auto& kept = Kept();
    const std::lock_guard lock(kept.mutex);
    if (const auto path = FilePath()) {
        DWORD ignored = ERROR_SUCCESS;
        (void)kept.file.For(*path, ignored);
    }
    // Administrator alerts go to syslog beside the file.
    kept.syslog.Open();
}

std::string MachineName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return "localhost";
    return name.data();
}

} // namespace mvr::eventlog
