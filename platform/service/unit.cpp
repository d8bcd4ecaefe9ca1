// Installing and removing the systemd unit file.
#include "platform/service/service.h"

#include "platform/base/hresult.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr::service {
namespace {

// Control characters, tabs and newlines included, are refused in every value written into the
// unit, because a newline inside a value would end its line and start a setting of its own.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Names keep to letters, digits and _ - . @, at most 200 characters; the name becomes the file
// name before ".service" with nothing escaped, so this also keeps it to one path component.
bool ValidUnitName(std::string_view name) {
    return !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '@';
    });
}

// A user or group name as the system's tools accept it; never the super-user, and never a
// bare number (a number names an id, and 0 is root).
bool ValidAccount(std::string_view name) {
    const auto ok = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    };
    // Each check matters: "1000" fails the last one for having no non-digit, "-g" fails for its
    // leading dash, and "u1000" passes; the name is later written into User= and Group= without
    // quoting.
    return !name.empty() && name.size() <= 32 && name != "root" && name.front() != '-' &&
           std::all_of(name.begin(), name.end(), ok) &&
           name.find_first_not_of("0123456789") != std::string_view::npos;
}

// systemd expands %specifiers in most settings and $VARIABLES in command lines.
std::string EscapeSpecifiers(std::string_view text, bool dollars) {
    std::string out;
    // Every % is doubled, and $ only when dollars is set; for example "50% $HOME" gives "50%%
    // $$HOME" with dollars and "50%% $HOME" without.
    for (const char c : text) {
        if (c == '%')
            out += "%%";
        else if (dollars && c == '$')
            out += "$$";
        else
            out += c;
    }
    return out;
}

// One word of a command line or an assignment, in double quotes.
std::string Quote(std::string_view text, bool dollars) {
    std::string out = "\"";
    // Specifiers are escaped first, then each quote and backslash gets a backslash, so a"b%
    // becomes "a\"b%%"; the quotes keep a value with spaces as one word.
    for (const char c : EscapeSpecifiers(text, dollars)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

std::filesystem::path UnitDirectory() {
    const char* dir = std::getenv("MVR_UNIT_DIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path("/etc/systemd/system");
}

std::filesystem::path UnitPath(std::string_view name, const std::filesystem::path& directory) {
    return directory / (std::string(name) + ".service");
}

// Returns the unit's text, or nullopt when any option is invalid; nothing is written to disk here.
std::optional<std::string> UnitText(const UnitOptions& options) {
    if (!ValidUnitName(options.name) || !options.executable.is_absolute() ||
        !ValidAccount(options.user) || (!options.group.empty() && !ValidAccount(options.group)) ||
        (!options.working_directory.empty() && !options.working_directory.is_absolute()))
        return std::nullopt;
    const std::vector<std::string_view> fields = {options.description, options.executable.native(),
                                                  options.working_directory.native()};
    if (std::any_of(fields.begin(), fields.end(), HasControl) ||
        std::any_of(options.arguments.begin(), options.arguments.end(),
                    [](const std::string& a) { return HasControl(a); }))
        return std::nullopt;
    if (options.start_timeout.count() <= 0)
        return std::nullopt;
    // An environment name must be non-empty and hold no '=', since the pair is written as
    // name=value and the first '=' separates the two.
    for (const auto& [name, value] : options.environment) {
        if (name.empty() || name.find('=') != std::string::npos || HasControl(name) ||
            HasControl(value))
            return std::nullopt;
    }

    std::string text = "[Unit]\n";
    text +=
        "Description=" +
        EscapeSpecifiers(options.description.empty() ? options.name : options.description, false) +
        "\n";
    text += "After=network-online.target\nWants=network-online.target\n\n";
    // Type=notify makes systemd wait for the started process to report readiness, and
    // NotifyAccess=main accepts that report only from that process.
    text += "[Service]\nType=notify\nNotifyAccess=main\n";
    // The executable and each argument are quoted one by one with $ doubled, so a path with spaces
    // stays one word and no variable is expanded in it.
    text += "ExecStart=" + Quote(options.executable.native(), true);
    for (const auto& argument : options.arguments)
        text += " " + Quote(argument, true);
    text += "\n";
    text += "User=" + options.user + "\n";
    if (!options.group.empty())
        text += "Group=" + options.group + "\n";
    if (!options.working_directory.empty())
        text += "WorkingDirectory=" + EscapeSpecifiers(options.working_directory.native(), false) +
                "\n";
    // Each entry becomes its own Environment= line with the whole name=value pair quoted, so a
    // value with spaces stays one assignment.
    for (const auto& [name, value] : options.environment)
        text += "Environment=" + Quote(name + "=" + value, false) + "\n";
    text += "TimeoutStartSec=" + std::to_string(options.start_timeout.count()) + "\n";
    text += "KillSignal=SIGTERM\nTimeoutStopSec=60\nRestart=no\nNoNewPrivileges=yes\n\n";
    text += "[Install]\nWantedBy=multi-user.target\n";
    return text;
}

DWORD InstallUnit(const UnitOptions& options, const std::filesystem::path& directory) {
    const auto text = UnitText(options);
    if (!text)
        return ERROR_INVALID_PARAMETER;
    const std::filesystem::path target = UnitPath(options.name, directory);
    // The temporary file is made in the target's own directory so that the rename below stays on
    // one file system and replaces the unit in one step: readers see either the old file or the
    // whole new one.
    std::string temp = target.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Win32ErrorFromErrno(errno);
    std::size_t done = 0;
    // mkostemp creates the file with mode 0600, and 0644 lets other users read the unit. Once
    // error is set, no later step runs except close and the cleanup.
    int error = fchmod(fd, 0644) == 0 ? 0 : errno;
    while (error == 0 && done < text->size()) {
        const ssize_t n = write(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes would otherwise loop forever, so it is reported as EIO; EINTR
        // retries, and a short write only advances done.
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the unit's name never refers to a file whose
    // contents have not reached the disk.
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temp.c_str(), target.c_str()) != 0)
        error = errno;
    // Any failure, from fchmod to rename, removes the temporary file and leaves an existing unit
    // untouched.
    if (error != 0) {
        unlink(temp.c_str());
        return Win32ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

DWORD UninstallUnit(std::string_view name, const std::filesystem::path& directory) {
    if (!ValidUnitName(name))
        return ERROR_INVALID_PARAMETER;
    if (unlink(UnitPath(name, directory).c_str()) != 0)
        return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

bool IsUnitInstalled(std::string_view name, const std::filesystem::path& directory) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable directory from throwing; such a unit
    // counts as not installed, and so does an invalid name.
    return ValidUnitName(name) && std::filesystem::is_regular_file(UnitPath(name, directory), ec);
}

} // namespace mvr::service
