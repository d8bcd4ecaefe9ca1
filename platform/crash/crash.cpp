/*
 * Writes a plain-text crash report when the process dies from a fatal signal or std::terminate,
 * and on request from ordinary code. Install works out the executable and report paths into static
 * buffers, warms up backtrace and sets an alternate signal stack. On its first call, or the first
 * after Uninstall, it registers OnFatalSignal for the five signals and OnTerminate as the
 * terminate handler. Every path ends in WriteReportFile. The flags g_writing and g_report_done
 * allow one report per crash, and let the abort after std::terminate re-raise without overwriting
 * the report just written. Uninstall puts the saved actions back.
 */
#include "platform/crash/crash.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>

namespace mvr::crash {
namespace {

struct SignalRow {
    int signal;
    const char* name;
};
// The order of this table indexes g_previous, so Install and Uninstall save and restore each
// signal's old action in the same slot.
constexpr std::array<SignalRow, 5> kFatalSignals{{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"},
}};

constexpr int kMaxFrames = 64;
// Gives the fatal-signal handler room to run even when the thread's own stack is exhausted.
constexpr std::size_t kAltStackSize = 64 * 1024;

// Everything the signal handler reads is prepared at Install, in plain static storage.
std::array<char, PATH_MAX + 16> g_report_path{};
std::array<char, PATH_MAX> g_executable{};
std::array<struct sigaction, kFatalSignals.size()> g_previous{};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_writing{false};     // one report per crash, even when threads race
std::atomic<bool> g_report_done{false}; // std::terminate wrote it; SIGABRT only re-raises
std::terminate_handler g_previous_terminate = nullptr;
alignas(16) std::array<char, kAltStackSize> g_alt_stack{};
std::mutex g_install_mutex;

// Async-signal-safe output to one descriptor.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    Writer& operator<<(const char* text) {
        Raw(text, std::strlen(text));
        return *this;
    }
    Writer& Dec(unsigned long long value) {
        std::array<char, 24> digits{};
        std::size_t n = 0;
        // Digits come out lowest first and are then reversed: 305 gives "503", which is written as
        // "305". 24 places hold the 20 digits of the largest value.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        std::array<char, 24> text{};
        for (std::size_t i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        Raw(text.data(), n);
        return *this;
    }
    Writer& Pad2(unsigned value) {
        // Only the last two digits are written, zero-padded: 7 gives "07" and 123 gives "23".
        const char text[2] = {static_cast<char>('0' + value / 10 % 10),
                              static_cast<char>('0' + value % 10)};
        Raw(text, 2);
        return *this;
    }
    Writer& Hex(unsigned long long value) {
        std::array<char, 18> text{'0', 'x'};
        // Always 16 zero-padded digits after 0x, most significant first: 0x1f is written
        // 0x000000000000001f.
        for (int i = 0; i < 16; ++i)
            text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
        Raw(text.data(), text.size());
        return *this;
    }

private:
    void Raw(const char* data, std::size_t size) {
        // Partial writes are continued and EINTR is retried; any other error, or a write of zero
        // bytes, ends the output silently.
        while (size > 0) {
            const ssize_t n = write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    int fd_;
};

const char* SignalName(int sig) {
    for (const auto& row : kFatalSignals)
        if (row.signal == sig)
            return row.name;
    return "signal";
}

void WriteTime(Writer& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    namespace chr = std::chrono;
    // The day comes from flooring the seconds to whole days and the remainder is the time of day,
    // so 3725 seconds past midnight prints 01:02:05.
    const chr::sys_seconds seconds{chr::seconds{now.tv_sec}};
    const chr::sys_days day = chr::floor<chr::days>(seconds);
    const chr::year_month_day ymd{day};
    const auto in_day = static_cast<unsigned>((seconds - day).count());
    out.Dec(static_cast<unsigned>(static_cast<int>(ymd.year()))) << "-";
    out.Pad2(static_cast<unsigned>(ymd.month())) << "-";
    out.Pad2(static_cast<unsigned>(ymd.day())) << "T";
    out.Pad2(in_day / 3600) << ":";
    out.Pad2(in_day / 60 % 60) << ":";
    out.Pad2(in_day % 60) << "Z";
}

// Writes the report; only async-signal-safe calls from here down.
void WriteReportFile(int sig, const siginfo_t* info, const char* reason) {
    const int fd =
        open(g_report_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    fchmod(fd, 0600); // an older report may have had other rights
    Writer out(fd);
    out << "Crash report\nexecutable: " << g_executable.data() << "\ncause: ";
    // WriteNow passes a reason with signal 0 and no info; the signal handler passes no reason.
    if (reason != nullptr) {
        out << reason;
    } else {
        out << "signal ";
        out.Dec(static_cast<unsigned>(sig)) << " (" << SignalName(sig) << ")";
        if (info != nullptr) {
            out << ", code ";
            out.Dec(static_cast<unsigned>(info->si_code));
            if (sig != SIGABRT) {
                out << ", address ";
                out.Hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
            }
        }
    }
    out << "\ntime: ";
    WriteTime(out);
    out << "\nprocess: ";
    out.Dec(static_cast<unsigned>(getpid())) << "\nthread: ";
    out.Dec(static_cast<unsigned long long>(syscall(SYS_gettid))) << "\nstack:\n";
    std::array<void*, kMaxFrames> frames{};
    const int count = backtrace(frames.data(), kMaxFrames);
    // backtrace_symbols_fd writes the symbol lines straight to the descriptor instead of building
    // strings in memory.
    backtrace_symbols_fd(frames.data(), count, fd);
    out << "end of report\n";
    close(fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // The first thread to set g_writing writes the report. If std::terminate already wrote a final
    // report, nothing is written again and the wait below ends at once.
    if (!g_report_done.load() && !g_writing.exchange(true)) {
        WriteReportFile(sig, info, nullptr);
        g_report_done.store(true);
    } else {
        // Another thread is writing the report: give it a bounded moment to finish.
        for (int i = 0; i < 200 && !g_report_done.load(); ++i) {
            const timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    // SA_RESETHAND put the default action back. The signal stays blocked until we return:
    // a fault then happens again and a raised signal is delivered, ending the process.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

// Writes a report from ordinary code. A final report (std::terminate, abort follows) is
// the last: the SIGABRT handler then leaves it as it is.
bool WriteNow(std::string_view reason, bool final) {
    // Returns false before Install, while the path is still empty, or while another report is
    // being written; the g_writing flag acts as the lock.
    if (g_report_path[0] == '\0' || g_writing.exchange(true))
        return false;
    // The reason is copied so WriteReportFile gets a null-terminated string, which a string_view
    // need not be.
    const std::string text(reason);
    WriteReportFile(0, nullptr, text.c_str());
    // Success means only that the file exists afterwards, not that every line reached it.
    const bool written = access(g_report_path.data(), F_OK) == 0;
    // A final report leaves g_writing set, so nothing can overwrite it. An ordinary one releases
    // the flag, so a later crash can still write its own report, replacing this one.
    if (final) {
        g_report_done.store(true);
    } else {
        g_writing.store(false);
    }
    return written;
}

void OnTerminate() {
    const char* reason = "std::terminate";
    std::array<char, 512> text{};
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is how the exception's type is found. The name comes from typeid and the
            // text from what(), cut to fit the 512-byte buffer.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::snprintf(text.data(), text.size(), "uncaught exception %s: %s", typeid(e).name(),
                          e.what());
            reason = text.data();
        } catch (...) {
            reason = "uncaught exception of unknown type";
        }
    }
    WriteNow(reason, true);
    // abort raises SIGABRT, whose handler sees g_report_done and only re-raises.
    std::abort();
}

bool ComputePaths(const Options& options) {
    const ssize_t n = readlink("/proc/self/exe", g_executable.data(), g_executable.size() - 1);
    // readlink adds no terminator, and a result that fills the buffer may be cut short, so both
    // cases are refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= g_executable.size() - 1)
        return false;
    g_executable[static_cast<std::size_t>(n)] = '\0';
    const std::filesystem::path exe(g_executable.data());
    // Example: an executable named tool gives tool.dmp in the executable's own directory, or in
    // options.directory when one is given.
    const std::filesystem::path report =
        (options.directory.empty() ? exe.parent_path() : options.directory) /
        (exe.filename().string() + ".dmp");
    const std::string text = report.string();
    // The path and its terminator must fit the fixed buffer that the handler reads.
    if (text.size() >= g_report_path.size())
        return false;
    std::memcpy(g_report_path.data(), text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool Install(const Options& options) {
    const std::lock_guard lock(g_install_mutex);
    if (!ComputePaths(options))
        return false;
    // backtrace() loads its unwinder on first use, which may allocate: do that now.
    std::array<void*, 4> warm{};
    backtrace(warm.data(), static_cast<int>(warm.size()));

    stack_t alt{};
    alt.ss_sp = g_alt_stack.data();
    alt.ss_size = g_alt_stack.size();
    // sigaltstack affects only the calling thread; on other threads the handler runs on that
    // thread's normal stack.
    sigaltstack(&alt, nullptr); // a stack overflow on this thread can still be reported

    // The previous actions are saved only when registering, so g_previous holds the actions from
    // before Install. A repeated Install only recomputes the paths and resets the flags.
    if (!g_installed.exchange(true)) {
        for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
            struct sigaction action {};
            action.sa_sigaction = OnFatalSignal;
            // SA_SIGINFO supplies the siginfo_t read for the code and address; SA_ONSTACK uses the
            // alternate stack where one is set.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
            sigemptyset(&action.sa_mask);
            sigaction(kFatalSignals[i].signal, &action, &g_previous[i]);
        }
        g_previous_terminate = std::set_terminate(OnTerminate);
    }
    // Clearing both flags lets the next crash or WriteReport write a report again.
    g_writing.store(false);
    g_report_done.store(false);
    return true;
}

void Uninstall() {
    const std::lock_guard lock(g_install_mutex);
    // Does nothing when not installed. The report path is kept, so ReportPath and WriteReport keep
    // working after Uninstall.
    if (!g_installed.exchange(false))
        return;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        sigaction(kFatalSignals[i].signal, &g_previous[i], nullptr);
    std::set_terminate(g_previous_terminate);
}

std::filesystem::path ReportPath() {
    return std::filesystem::path(g_report_path.data());
}

bool WriteReport(std::string_view reason) {
    return WriteNow(reason, false);
}

} // namespace mvr::crash
