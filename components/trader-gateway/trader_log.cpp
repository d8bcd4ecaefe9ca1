#include "components/trader-gateway/trader_log.h"

#include "platform/text/convert.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr::trader {
namespace {

// As far as a record's 32-bit position reaches.
constexpr std::uint32_t kGrowthLimit = 0xFFFFFFFFu;

} // namespace

std::string TraderLogPath(std::u16string_view directory, std::u16string_view scheduler,
                          std::u16string_view date) {
    return text::ToUtf8(directory) + text::ToUtf8(scheduler) + "_" + text::ToUtf8(date) + ".log";
}

bool EnsureLogDirectory(std::u16string_view directory) {
    if (directory.empty())
        return true;
    std::string path = text::ToUtf8(directory);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST)
        return true;
    return false;
}

std::shared_ptr<TraderLogStore> OpenTraderLog(const std::string& path, std::uint32_t size,
                                              std::shared_ptr<quillion::StoreReporter> reporter) {
    // The log holds what the client sent, so it is the owner's and the group's only. Created
    // empty here; the store sizes it as it opens it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    const bool created = fd >= 0;
    if (created)
        ::close(fd);
    try {
        return std::make_shared<TraderLogStore>(path, size, std::move(reporter),
                                                TraderLogRecord::Filler(), kGrowthLimit);
    } catch (...) {
        if (created)
            ::unlink(path.c_str()); // an empty file the store could not size
        throw;
    }
}

} // namespace mvr::trader
