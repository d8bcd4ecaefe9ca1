/*
 * Runs the command-line FTP client as a child process and judges the upload from what the client
 * prints. Upload builds a log-on, store and quit script with UploadCommands, escaping each word
 * through ClientWord, and passes it on the client's standard input with both output streams
 * captured and a time limit from the settings. StoreConfirmed then decides success from a 226
 * reply seen after the client's "local: " line. Otherwise LastReply picks the line to quote, with
 * the password, user and server starred out, for the failure text. Lines splits captured output
 * for both, accepting LF and CRLF endings.
 */
#include "tools/tallyup/upload.h"

#include "platform/process/process.h"

#include <vector>

namespace tallyup {

namespace {

// The capture limit passed to the process runner for each of the client's two streams: 1 << 20 =
// 1,048,576 bytes.
constexpr std::size_t kMaxCapture = 1 << 20;

// Splits at each '\n' and drops one trailing '\r', so "220 ok\r\n331 x" gives "220 ok" and "331
// x". An empty line in the middle is kept, but a text ending in '\n' yields no empty last line,
// because the loop stops once nothing is left.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A reply line has a three-digit code whose first digit is 1 to 5, then a space (last line of a
// reply) or a hyphen (a continued reply). "226 Transfer complete" and "230-Welcome" qualify;
// "local: x" and a bare "226" do not.
bool IsReply(std::string_view line) {
    return line.size() >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
           line[1] <= '9' && line[2] >= '0' && line[2] <= '9' && (line[3] == ' ' || line[3] == '-');
}

// An empty secret is skipped because find would match it at every position. Each later search
// starts just past the inserted "***", so the stars themselves are never searched again.
void StarOut(std::string& text, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

} // namespace

std::string ClientWord(std::string_view text) {
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') {
            word += '\\';
        }
        word += c;
    }
    return word;
}

// Four newline-terminated commands: "open SERVER PORT", "user NAME PASSWORD", "put LOCAL REMOTE"
// and "bye". The port is printed as a decimal number and needs no escaping; every other operand
// goes through ClientWord.
std::string UploadCommands(const Settings& settings, const std::string& local_path,
                           const std::string& remote_name) {
    return "open " + ClientWord(settings.ftp_server) + " " + std::to_string(settings.ftp_port) +
           "\nuser " + ClientWord(settings.ftp_user) + " " + ClientWord(settings.ftp_password) +
           "\nput " + ClientWord(local_path) + " " + ClientWord(remote_name) + "\nbye\n";
}

// Lines has already dropped any '\r'. The match needs "226 " with its space, so a "226-"
// continuation line does not confirm the store.
bool StoreConfirmed(std::string_view client_output) {
    // The client prints "local: ... remote: ..." when it starts the store; a 226 before
    // that (a greeting, say) confirms nothing.
    bool storing = false;
    for (const auto line : Lines(client_output)) {
        if (line.starts_with("local: ")) {
            storing = true;
        } else if (storing && line.starts_with("226 ")) {
            return true;
        }
    }
    return false;
}

// The last reply wins, except 221, the server's answer to "bye". In "550 Permission denied"
// followed by "221 Goodbye", the 550 is reported. When no reply line is found, the last non-empty
// line of fallback is used; Upload passes the client's error stream there.
std::string LastReply(const Settings& settings, std::string_view client_output,
                      std::string_view fallback) {
    std::string last;
    for (const auto line : Lines(client_output)) {
        if (IsReply(line) && !line.starts_with("221")) {
            last = line;
        }
    }
    if (last.empty()) {
        for (const auto line : Lines(fallback)) {
            if (!line.empty()) {
                last = line;
            }
        }
    }
    // A server may quote the user name back ("331 Password required for ..."), and the
    // client names the address it could not reach.
    StarOut(last, settings.ftp_password);
    StarOut(last, settings.ftp_user);
    StarOut(last, settings.ftp_server);
    return last;
}

// -g, -n and -v come before the client's path in the argument vector.
UploadResult Upload(const Settings& settings, const std::string& local_path,
                    const std::string& remote_name) {
    mvr::process::Options options;
    // -n: no automatic log-on from a .netrc; -v: show the server's replies, which say
    // whether the store succeeded; -g: no file-name globbing of the local path.
    options.argv = {settings.ftp_client, "-n", "-v", "-g"};
    // Only this script carries the server, account and file names; the argument vector holds
    // nothing but the client's path and its three flags.
    options.input = UploadCommands(settings, local_path, remote_name);
    options.capture_output = true;
    options.capture_error = true;
    options.max_capture = kMaxCapture;
    options.timeout = settings.ftp_timeout;
    const auto result = mvr::process::Run(options);
    UploadResult upload;
    // Only a failed start or a timeout is reported from the process outcome. Every other outcome,
    // a nonzero exit included, is judged by the captured output alone.
    if (result.outcome == mvr::process::Result::Outcome::StartFailed ||
        result.outcome == mvr::process::Result::Outcome::TimedOut) {
        upload.failure =
            "the FTP client " + settings.ftp_client + " " + mvr::process::Describe(result, options);
        return upload;
    }
    if (StoreConfirmed(result.output)) {
        upload.ok = true;
        return upload;
    }
    // With output ending in "530 Login incorrect." the failure reads "the server did not confirm
    // the upload (530 Login incorrect.)". With no reply and an empty error stream, nothing is
    // added in parentheses.
    const std::string reply = LastReply(settings, result.output, result.error);
    upload.failure = "the server did not confirm the upload" +
                     (reply.empty() ? std::string() : " (" + reply + ")");
    return upload;
}

} // namespace tallyup
