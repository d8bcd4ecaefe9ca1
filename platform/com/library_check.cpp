#include "platform/com/library_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr::com_detail {

namespace {

LibraryCheck Refused(std::string reason) {
    return {E_ACCESSDENIED, {}, std::move(reason)};
}

LibraryCheck NotFound(const std::string& path) {
    return {CO_E_DLLNOTFOUND, {}, path + ": " + std::strerror(ENOENT)};
}

bool TrustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

bool WritableByOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string OwnerText(const std::string& what, const std::string& path, const struct stat& st) {
    return what + " " + path + " is owned by user " + std::to_string(st.st_uid);
}

// Empty when the directory is safe to load from, else why not.
std::string DirectoryProblem(const std::string& path, const struct stat& st) {
    if (!TrustedOwner(st.st_uid))
        return OwnerText("directory", path, st);
    const bool rootSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (WritableByOthers(st) && !rootSticky)
        return "directory " + path + " can be written by other users";
    return {};
}

// Every prefix of an absolute path ("/", "/a", "/a/b", ...), the path itself last.
template <class Visit> bool ForEachPrefix(const std::string& path, Visit visit) {
    if (!visit(std::string("/"), path.size() == 1))
        return false;
    for (std::size_t end = 1; end <= path.size(); ++end) {
        if (end != path.size() && path[end] != '/')
            continue;
        if (path[end - 1] == '/')
            continue; // "//" or a trailing '/'
        if (!visit(path.substr(0, end), end == path.size()))
            return false;
    }
    return true;
}

bool Missing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The path as written: each directory it names and each link it goes through must be
// safe, since a link that someone else owns could be pointed elsewhere at any time.
LibraryCheck CheckAsWritten(const std::string& path) {
    LibraryCheck result;
    ForEachPrefix(path, [&](const std::string& prefix, bool last) {
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            const int error = errno;
            result =
                Missing(error) ? NotFound(path) : Refused(prefix + ": " + std::strerror(error));
            return false;
        }
        std::string problem;
        if (S_ISLNK(st.st_mode)) {
            if (!TrustedOwner(st.st_uid))
                problem = OwnerText("link", prefix, st);
        } else if (!last) {
            problem = DirectoryProblem(prefix, st);
        }
        if (!problem.empty()) {
            result = Refused(std::move(problem));
            return false;
        }
        return true;
    });
    return result;
}

// The file the path resolves to and every directory above it.
LibraryCheck CheckResolved(const std::string& resolved) {
    LibraryCheck result{S_OK, resolved, {}};
    ForEachPrefix(resolved, [&](const std::string& prefix, bool last) {
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) {
            const int error = errno;
            result =
                Missing(error) ? NotFound(resolved) : Refused(prefix + ": " + std::strerror(error));
            return false;
        }
        std::string problem;
        if (!last) {
            problem = DirectoryProblem(prefix, st);
        } else if (!S_ISREG(st.st_mode)) {
            problem = prefix + " is not a regular file";
        } else if (!TrustedOwner(st.st_uid)) {
            problem = OwnerText("file", prefix, st);
        } else if (WritableByOthers(st)) {
            problem = "file " + prefix + " can be written by other users";
        }
        if (!problem.empty()) {
            result = Refused(std::move(problem));
            return false;
        }
        return true;
    });
    return result;
}

} // namespace

LibraryCheck CheckComponentLibrary(const std::string& path) {
    // A bare name would be looked up along the loader's search path, a relative one
    // from the working directory: either could load code from anywhere.
    if (path.empty() || path.front() != '/')
        return Refused("\"" + path + "\" is not an absolute path");
    if (LibraryCheck written = CheckAsWritten(path); FAILED(written.hr))
        return written;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        const int error = errno;
        return Missing(error) ? NotFound(path) : Refused(path + ": " + std::strerror(error));
    }
    return CheckResolved(resolved.get());
}

std::string ExpandEnvironment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto open = text.find('%');
        const auto close = open == std::string_view::npos ? open : text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out += text;
            break;
        }
        out += text.substr(0, open);
        const std::string name(text.substr(open + 1, close - open - 1));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            text.remove_prefix(close + 1);
        } else {
            // Not a variable: keep the '%' and look for one from the closing '%' on.
            out += text.substr(open, close - open);
            text.remove_prefix(close);
        }
    }
    return out;
}

} // namespace mvr::com_detail
