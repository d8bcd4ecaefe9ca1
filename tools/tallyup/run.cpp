/*
 * Runs one tallyup job in a fixed order: check the member id, read the settings, build absolute
 * paths for today's data log and the statistics file, run logsift to write that file, then upload
 * it under the same name. Each failure goes through CannotSend, which prints one message and
 * returns kFailure, and it stops the run before any later step.
 */
#include "tools/tallyup/run.h"

#include "platform/process/process.h"
#include "platform/text/convert.h"
#include "platform/time/date_format.h"
#include "tools/tallyup/names.h"
#include "tools/tallyup/settings.h"
#include "tools/tallyup/upload.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tallyup {

namespace {

// Caps the captured output of logsift at 1 MiB.
constexpr std::size_t kMaxCapture = 1 << 20;

void Say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

int CannotSend(const std::string& reason) {
    Say("\n\nCannot send statistics to ZARIX: " + reason + ".\n\n");
    return kFailure;
}

// logsift is the one installed beside this program, never one found through PATH or the
// working directory.
std::filesystem::path LogsiftPath() {
    std::error_code error;
    // Resolves the link to this program's own file; where that fails, the empty path makes
    // ComputeStatistics report it.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path() / "logsift";
}

// Runs logsift's statistics job; an empty text on success, else what failed.
std::string ComputeStatistics(const Settings& settings, const std::string& member_id,
                              const std::string& data_log, const std::string& statistics) {
    const auto logsift = LogsiftPath();
    if (logsift.empty()) {
        return "the program's own directory cannot be found";
    }
    mvr::process::Options options;
    // The arguments go to the process as a vector, so no shell splits or reads them.
    options.argv = {logsift.string(),    "-st", "-tm",    "1",  "-fid",    member_id, "-ip",
                    settings.ip_address, "-i",  data_log, "-o", statistics};
    // Its standard output echoes records at window ends; only its diagnostics matter here.
    options.capture_output = true;
    options.capture_error = true;
    options.max_capture = kMaxCapture;
    options.timeout = settings.logsift_timeout;
    const auto result = mvr::process::Run(options);
    // logsift's captured error text is passed to standard error even when the run succeeded.
    if (!result.error.empty()) {
        std::fputs(result.error.c_str(), stderr);
        std::fflush(stderr);
    }
    if (!result.ok()) {
        return "logsift (" + logsift.string() +
               ") failed: " + mvr::process::Describe(result, options);
    }
    std::error_code error;
    // A successful exit alone is not taken as proof that the statistics file was written.
    if (!std::filesystem::is_regular_file(statistics, error)) {
        return "logsift wrote no statistics file " + statistics;
    }
    return {};
}

} // namespace

int Run(const std::vector<std::string>& argv) {
    if (argv.size() != 2) {
        Say("\nUsage: tallyup <MEMBER_ID>\n");
        return kFailure;
    }
    const std::string& member_id = argv[1];
    if (!IsValidMemberId(member_id)) {
        Say("\nThe member id must be 1 to 4 letters or digits.\nUsage: tallyup <MEMBER_ID>\n");
        return kFailure;
    }
    auto read = ReadSettings();
    if (const auto* error = std::get_if<SettingsError>(&read)) {
        return CannotSend(error->text);
    }
    const Settings& settings = std::get<Settings>(read);

    const std::string today = mvr::text::Narrow(mvr::time::TodayYyyyMmDd());
    // The date must have exactly eight characters, for the yyyymmdd part of the log name.
    if (today.size() != 8) {
        return CannotSend("today's date cannot be formatted");
    }
    std::error_code error;
    // Absolute paths, so that the FTP client never reads a local name as "|command".
    const auto data_log =
        std::filesystem::absolute(DataLogPath(settings.log_directory, today), error);
    const std::string remote_name = StatisticsFileName(settings.ip_address);
    // The statistics file sits in the log directory under its server name. WithSeparator made the
    // directory empty or ending in a separator, so plain concatenation joins them. When the first
    // absolute failed, the second is skipped.
    const auto statistics =
        error ? std::filesystem::path()
              : std::filesystem::absolute(settings.log_directory + remote_name, error);
    if (error) {
        return CannotSend("the current directory cannot be found (" + error.message() + ")");
    }
    // A missing file gives false, and the error code is not consulted.
    if (!std::filesystem::is_regular_file(data_log, error)) {
        return CannotSend("today's data log " + data_log.string() + " is missing");
    }
    if (const auto failed =
            ComputeStatistics(settings, member_id, data_log.string(), statistics.string());
        !failed.empty()) {
        return CannotSend(failed);
    }
    if (const auto upload = Upload(settings, statistics.string(), remote_name); !upload.ok) {
        return CannotSend("the upload of " + statistics.string() + " failed: " + upload.failure);
    }
    Say("\nStatistics have been successfully produced and sent to ZARIX\n");
    return 0;
}

} // namespace tallyup
