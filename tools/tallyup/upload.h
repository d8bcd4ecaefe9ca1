#pragma once
// The upload through the system's command-line FTP client (tnftp). The account and the
// server's address go to the client on its standard input, never on its command line,
// where every user of the machine could read them, and never into a file.
#include "tools/tallyup/settings.h"

#include <string>
#include <string_view>

namespace tallyup {

// One word of a client command: blanks, quotes and backslashes escaped with a backslash,
// so the client's parser gives the text back unchanged. The text holds no control
// character (checked when it was read).
std::string ClientWord(std::string_view text);

// The commands that log on, store `local_path` (absolute, so never read as "|command")
// under `remote_name`, and quit.
std::string UploadCommands(const Settings& settings, const std::string& local_path,
                           const std::string& remote_name);

// True when the client's verbose output shows the server's 226 reply to the store.
bool StoreConfirmed(std::string_view client_output);

// The last server reply (or, without one, the last line of `fallback`), with the account
// and the address starred out, to say why an upload failed.
std::string LastReply(const Settings& settings, std::string_view client_output,
                      std::string_view fallback);

struct UploadResult {
    bool ok = false;
    std::string failure; // what failed, safe to show
};

UploadResult Upload(const Settings& settings, const std::string& local_path,
                    const std::string& remote_name);

} // namespace tallyup
