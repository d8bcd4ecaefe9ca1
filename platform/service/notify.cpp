// Started-by-systemd detection and sd_notify messages.
#include "platform/service/service.h"

#include <cstdlib>
#include <string>
#include <systemd/sd-daemon.h>

namespace mvr::service {
namespace {

// An empty value counts as unset.
bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool Notify(const std::string& state) {
    if (!IsSet("NOTIFY_SOCKET"))
        return false;
    // Only a positive answer, meaning the message was sent, gives true.
    return sd_notify(0, state.c_str()) > 0;
}

} // namespace

bool StartedBySystemd() {
    return IsSet("NOTIFY_SOCKET") || IsSet("INVOCATION_ID");
}

bool NotifyReady() {
    return Notify("READY=1");
}

bool NotifyStopping() {
    return Notify("STOPPING=1");
}

bool NotifyStatus(std::string_view text) {
    // Only the text before the first CR or LF is sent: "a\nb" gives "STATUS=a".
    std::string line(text.substr(0, text.find_first_of("\r\n")));
    return Notify("STATUS=" + line);
}

} // namespace mvr::service
