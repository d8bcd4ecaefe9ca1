#include "platform/debug/output.h"

#include "platform/text/convert.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr::debug {
namespace {

constexpr int kStderr = STDERR_FILENO;

// A descriptor for the standard error stream that never blocks. Setting O_NONBLOCK on
// descriptor 2 itself would change the stream for everyone who shares it (the shell
// included), so pipes and terminals are opened again as a description of our own.
class Sink {
public:
    Sink() {
        struct stat st {};
        if (fstat(kStderr, &st) != 0) {
            kind_ = Kind::none;
            return;
        }
        if (S_ISREG(st.st_mode)) {
            kind_ = Kind::file; // a file never blocks a write for long
        } else if (S_ISSOCK(st.st_mode)) {
            kind_ = Kind::socket;
        } else {
            fd_ = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            kind_ = fd_ >= 0 ? Kind::own : Kind::polled;
        }
    }
    ~Sink() {
        if (fd_ >= 0)
            close(fd_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void Write(std::string_view text) const {
        switch (kind_) {
        case Kind::file:
            WriteAll(kStderr, text);
            break;
        case Kind::own:
            WriteAll(fd_, text);
            break;
        case Kind::socket:
            (void)send(kStderr, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Kind::polled: {
            // Writable means room for at least PIPE_BUF bytes; write no more than that.
            pollfd pfd{kStderr, POLLOUT, 0};
            if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0)
                (void)write(kStderr, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
            break;
        }
        case Kind::none:
            break;
        }
    }

private:
    enum class Kind { none, file, own, socket, polled };

    // Drops what the stream cannot take at once (EAGAIN) instead of waiting.
    static void WriteAll(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = write(fd, text.data(), text.size());
            if (n > 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    }

    Kind kind_ = Kind::none;
    int fd_ = -1;
};

const Sink& TheSink() {
    static const Sink sink;
    return sink;
}

void Emit(std::string text) {
    if (text.empty() || text.back() != '\n')
        text += '\n';
    TheSink().Write(text);
}

} // namespace

bool Enabled() {
    return std::getenv("MVR_DEBUG_OUTPUT") != nullptr;
}

void Output(std::u16string_view text) {
    if (Enabled())
        Emit(text::ToUtf8(text));
}

void Output(std::string_view text) {
    if (Enabled())
        Emit(std::string(text));
}

} // namespace mvr::debug

void OutputDebugStringW(LPCWSTR text) {
    if (text != nullptr)
        mvr::debug::Output(std::u16string_view(text));
}

void OutputDebugStringA(const char* text) {
    if (text != nullptr)
        mvr::debug::Output(std::string_view(text));
}
