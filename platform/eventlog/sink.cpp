// Where entries go: the file named by MVR_EVENT_LOG, or the local syslog daemon.
#include "platform/eventlog/eventlog.h"
#include "platform/sync/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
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

} // namespace

std::optional<std::string> FilePath() {
    const char* path = std::getenv("MVR_EVENT_LOG");
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    return std::string(path);
}

DWORD AppendLine(const std::string& path, const Entry& entry) {
    const Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0)
        return Win32ErrorFromErrno(errno);
    const std::string line = FormatLine(entry) + "\n";
    // One write per line: O_APPEND keeps lines of several writers whole.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Win32ErrorFromErrno(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

void SendSyslog(int priority, std::string_view ident, std::string_view message) {
    const Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    constexpr std::string_view kDevLog = "/dev/log";
    kDevLog.copy(addr.sun_path, kDevLog.size());
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return;
    std::string datagram = SyslogHeader(priority);
    datagram += Escape(ident, true);
    datagram += "[" + std::to_string(getpid()) + "]: ";
    datagram += message;
    (void)send(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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

std::string MachineName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return "localhost";
    return name.data();
}

} // namespace mvr::eventlog
