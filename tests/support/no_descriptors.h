#pragma once
// Takes every descriptor the process may still open, for as long as it lives: the soft
// limit goes down to a few above the descriptors in use, and the rest are filled, so
// each open, socket or accept fails with EMFILE until it goes. Call it with no other
// thread opening descriptors.
#include "platform/sync/unique_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <vector>

namespace mvr::test {

class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = kRoomAbove + static_cast<rlim_t>(LowestFree());
        if (lower.rlim_cur < saved_.rlim_cur)
            setrlimit(RLIMIT_NOFILE, &lower);
        for (;;) {
            UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd)
                break;
            taken_.push_back(std::move(fd));
        }
    }
    ~NoDescriptorsLeft() {
        taken_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    // Gives one descriptor back.
    void FreeOne() {
        if (!taken_.empty())
            taken_.pop_back();
    }

private:
    static constexpr rlim_t kRoomAbove = 16;
    static int LowestFree() {
        const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe >= 0)
            close(probe);
        return probe < 0 ? 0 : probe;
    }

    rlimit saved_{};
    std::vector<UniqueFd> taken_;
};

} // namespace mvr::test
