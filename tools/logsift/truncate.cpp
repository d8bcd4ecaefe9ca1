#include "tools/logsift/truncate.h"

#include "platform/sync/unique_fd.h"
#include "platform/text/format.h"
#include "quillion/store/maintenance_lock.h"
#include "quillion/store/record_scan.h"
#include "tools/logsift/output.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logsift {

namespace {

// Reads the file through pread at absolute positions (the scan asks for small views).
class FileSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    std::span<const std::uint8_t> Bytes(std::uint64_t offset, std::size_t length) {
        buffer_.resize(length);
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n =
                ::pread(fd_, buffer_.data() + got, length - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return {buffer_.data(), got};
    }

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

void Fail(const std::string& path, const std::string& why) {
    Diagnose(mvr::text::Format("TruncateMvrLogFile(%s: %s)", path, why));
}

} // namespace

bool TruncateDataLog(const std::string& path) {
    auto lock = quillion::MaintenanceLock::TryAcquire(path);
    switch (lock.GetStatus()) {
    case quillion::MaintenanceLock::Status::locked:
        break;
    case quillion::MaintenanceLock::Status::in_use:
        Fail(path, "the gateway has the file open; it is not changed");
        return false;
    case quillion::MaintenanceLock::Status::being_read:
        Fail(path, "a reader has the file open; it is not changed");
        return false;
    case quillion::MaintenanceLock::Status::cannot_open:
        Fail(path, std::string("cannot open the file: ") + std::strerror(lock.Error()));
        return false;
    }
    // A descriptor of our own for reading: the lock's stays for the cut.
    const mvr::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        Fail(path, std::string("cannot read the file: ") + std::strerror(errno));
        return false;
    }
    FileSource source(file.get());
    std::vector<quillion::scan::Hole> holes;
    // Holes left by a writer that died are crossed as a writer's open crosses them, so the
    // cut never drops the records that follow a hole.
    const std::uint64_t end =
        quillion::scan::ScanRecords(source, static_cast<std::uint64_t>(status.st_size), holes);
    if (end == static_cast<std::uint64_t>(status.st_size)) {
        return true;
    }
    if (!lock.Truncate(end)) {
        Fail(path, std::string("cannot set the end of the file: ") + std::strerror(lock.Error()));
        return false;
    }
    return true;
}

} // namespace logsift
