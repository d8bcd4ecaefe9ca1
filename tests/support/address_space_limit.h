#pragma once
// Limits the address space of the process, for as long as it lives, to what it takes now and
// `room` bytes more (ulimit -v): a mapping that would pass that fails with ENOMEM. Measured
// from what is taken, so that it holds under the sanitizers, which reserve terabytes at start.
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace mvr::test {

class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(rlim_t room) {
        set_ = ::getrlimit(RLIMIT_AS, &saved_) == 0;
        rlimit limited = saved_;
        limited.rlim_cur = TakenNow() + room;
        set_ = set_ && limited.rlim_cur > room &&
               (saved_.rlim_max == RLIM_INFINITY || limited.rlim_cur <= saved_.rlim_max) &&
               ::setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() {
        if (set_)
            ::setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

    bool Set() const { return set_; }

private:
    // VmSize, in bytes.
    static rlim_t TakenNow() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0)
                return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        return 0;
    }

    rlimit saved_{};
    bool set_ = false;
};

} // namespace mvr::test
