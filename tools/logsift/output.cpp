/*
 * Sends job output to a file or to stdout through a FILE held by a unique_ptr with a custom
 * deleter. Write either copies the bytes or turns each Latin-1 byte into UTF-8, and Flush reports
 * any write error that came before it. SameFile compares device and inode, and Diagnose writes a
 * line to stderr.
 */
#include "tools/logsift/output.h"

#include <sys/stat.h>
#include <unistd.h>

namespace logsift {

// Decides by comparing against stdout, so the standard stream is only flushed and stays open.
void Output::Closer::operator()(std::FILE* file) const {
    if (file != stdout) {
        std::fclose(file);
    } else {
        std::fflush(file);
    }
}

std::optional<Output> Output::Open(const std::optional<std::string>& path, bool wide) {
    if (!path) {
        return Output(stdout, false, wide);
    }
    // "w" creates or empties the file, and "e" asks for close-on-exec (a glibc extension).
    std::FILE* file = std::fopen(path->c_str(), "we");
    if (file == nullptr) {
        return std::nullopt;
    }
    return Output(file, true, wide);
}

void Output::Write(std::string_view latin1) {
    if (!wide_) {
        std::fwrite(latin1.data(), 1, latin1.size(), file_.get());
        return;
    }
    std::string utf8;
    utf8.reserve(latin1.size() + latin1.size() / 4);
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        // A Latin-1 byte is its own code point. Bytes from 0x80 up take two UTF-8 bytes; for
        // example, 0xE9 becomes 0xC3 0xA9.
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    std::fwrite(utf8.data(), 1, utf8.size(), file_.get());
}

bool Output::Flush() {
    // ferror also catches failed fwrite calls from Write, whose results are not checked there.
    return std::fflush(file_.get()) == 0 && std::ferror(file_.get()) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // A path that cannot be stat'ed, such as a file not yet created, gives false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void Diagnose(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    // A newline is added only when missing; empty text prints just the newline.
    if (text.empty() || text.back() != '\n') {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

} // namespace logsift
