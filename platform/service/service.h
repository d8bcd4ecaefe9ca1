#pragma once
// The service adapter: systemd in place of the Service Control Manager.
//   - started by systemd (NOTIFY_SOCKET or INVOCATION_ID in the environment) is what
//     "started as a service" means;
//   - SIGTERM (and SIGINT) are the stop control, read by a thread of its own
//     (StopSignals);
//   - readiness and stopping are told to systemd with sd_notify;
//   - installing writes a unit file, uninstalling removes it.
#include "platform/base/types.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvr::service {

// NOTIFY_SOCKET or INVOCATION_ID is set.
bool StartedBySystemd();

// sd_notify "READY=1", "STOPPING=1", "STATUS=<text>". Without NOTIFY_SOCKET they do
// nothing and return false.
bool NotifyReady();
bool NotifyStopping();
bool NotifyStatus(std::string_view text);

// Blocks SIGTERM and SIGINT in the calling thread. Called first thing in main, before any
// thread is made, every thread inherits the mask, so the stop signals reach only the
// StopSignals made later and never interrupt another thread.
void BlockStopSignals();

// While it lives, SIGTERM and SIGINT call `on_stop(signal)` on a thread of its own
// (never in signal context): they are blocked in the thread that makes it and read from a
// signalfd. A thread made before it that has not blocked them (BlockStopSignals) would
// still take them with the default action. The previous dispositions (and the calling
// thread's mask) come back when it goes, unless it was retired. One at a time per process
// (a second one is refused with std::logic_error).
class StopSignals {
public:
    explicit StopSignals(std::function<void(int signal)> on_stop);
    ~StopSignals();
    // The process is on its way out: when this goes, the stop signals are ignored instead
    // of getting their previous action back. A stop request that crosses the end (a second
    // SIGTERM, or one sent as the process stopped on its own) then finds it stopping
    // already rather than ending it with the signal's status.
    void Retire() { retired_ = true; }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
    bool retired_ = false;
};

// A unit file's content.
struct UnitOptions {
    std::string name;                 // the service name; the file is "<name>.service"
    std::string description;          // one line
    std::filesystem::path executable; // absolute path
    std::vector<std::string> arguments;
    std::string user;                        // the account it runs as; required, never root
    std::string group;                       // empty: the user's group
    std::filesystem::path working_directory; // empty: none set
    std::vector<std::pair<std::string, std::string>> environment; // e.g. MVR_REGISTRY
    // How long systemd waits for READY=1; the gateway may take its time to come up.
    std::chrono::seconds start_timeout{900};
};

// Where unit files go: $MVR_UNIT_DIR, else /etc/systemd/system.
std::filesystem::path UnitDirectory();
std::filesystem::path UnitPath(std::string_view name, const std::filesystem::path& directory);

// The unit file text: Type=notify, After=network-online.target, User=, TimeoutStartSec=,
// Restart=no, ...
// nullopt when the options are not acceptable (no name, a name with characters other
// than letters, digits, '_', '-', '.', '@'; a relative executable; no user or root; a
// control character in a field).
std::optional<std::string> UnitText(const UnitOptions& options);

// Writes the unit file (atomically, mode 0644). Returns ERROR_SUCCESS,
// ERROR_INVALID_PARAMETER for unacceptable options, or the Win32 error of the write.
// systemd reads it after `systemctl daemon-reload`, which needs the operator's rights.
DWORD InstallUnit(const UnitOptions& options, const std::filesystem::path& directory);
// Removes the unit file: ERROR_SUCCESS, ERROR_SERVICE_DOES_NOT_EXIST when absent, or the
// Win32 error.
DWORD UninstallUnit(std::string_view name, const std::filesystem::path& directory);
bool IsUnitInstalled(std::string_view name, const std::filesystem::path& directory);

// The rule for a start without a command-line word: open HKEY_CLASSES_ROOT\AppID and
// its subkey `appid` (e.g. "{4CBCF409-...}") for reading; when either fails, `status` is
// that Win32 error and the process should end with it. Otherwise `as_service` is whether
// the string value LocalService can be read (at most max_chars characters, any content).
struct LocalServiceRule {
    LONG status = 0;
    bool as_service = false;
};
LocalServiceRule ReadLocalService(std::u16string_view appid, DWORD max_chars = 260);

// Registration as a service or not: opens HKEY_CLASSES_ROOT\AppID\<appid> for writing
// (its Win32 error when that fails), deletes LocalService and, with a service name, writes
// LocalService = the name and ServiceParameters = "-Service" (both REG_SZ).
LONG SetLocalService(std::u16string_view appid, std::optional<std::u16string_view> service_name);

// The command-line word rule: scan `command_line` for each '-' or '/'; the rest of the line
// after it is compared, ignoring case, with each word in order; the first equal word is
// returned (its index). A word counts only when nothing follows it on the line.
std::optional<std::size_t> FindCommandWord(std::u16string_view command_line,
                                           const std::vector<std::u16string_view>& words);

// The process's command line as Windows would give it: the arguments joined by blanks.
std::u16string CommandLine(int argc, const char* const* argv);

} // namespace mvr::service
