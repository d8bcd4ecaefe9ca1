// A program that crashes on purpose, in the way its first argument names, after installing
// the crash handlers (with the report directory of its second argument, "-" for beside
// the executable).
#include "platform/crash/crash.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

namespace {

[[gnu::noinline]] void CrashDeepInside(volatile int* target) {
    *target = 42;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 100;
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core); // the report is the point, not a core file
    mvr::crash::Options options;
    if (std::strcmp(argv[2], "-") != 0)
        options.directory = argv[2];
    if (!mvr::crash::Install(options))
        return 101;
    std::puts(mvr::crash::ReportPath().c_str());
    std::fflush(stdout);
    const std::string mode = argv[1];
    if (mode == "segv") {
        // An unmapped address other than null, which the sanitizers would catch first.
        // Read through a volatile so the compiler cannot see the bad address coming.
        volatile std::uintptr_t address = 16;
        CrashDeepInside(reinterpret_cast<volatile int*>(address));
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "fpe") {
        std::raise(SIGFPE);
    } else if (mode == "terminate") {
        throw std::runtime_error("boom in the run loop");
    } else if (mode == "report") {
        const bool first = mvr::crash::WriteReport("caught at the top of the run loop");
        const bool second = mvr::crash::WriteReport("caught again");
        return first && second ? 0 : 102;
    }
    return 103;
}
