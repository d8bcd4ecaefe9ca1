/*
 * Implements the helpers the scripted test components share: reading script values from their
 * configuration section, appending event lines to the record file, labelling messages, and an
 * interruptible sleep. Hang and ReleaseHangs share a mutex, condition variable and generation
 * counter. Each release bumps the generation, which wakes every current sleeper at once, while
 * later Hang calls wait afresh.
 */
#include "script.h"

#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace mvr::host::test {
namespace {

std::mutex hangMutex;
std::condition_variable hangCv;
// Only compared for inequality, so wrapping around does no harm.
unsigned hangGeneration = 0;

std::optional<std::u16string> Field(ISMessage* message, FieldID id) {
    Variant value;
    // A failed lookup and a value that is not a string both count as absent.
    if (message->GetValueByID(id, &value) != S_OK || value.vt != VT_BSTR)
        return std::nullopt;
    return std::u16string(BstrView(value.bstrVal));
}

} // namespace

DWORD Script::Number(const char16_t* name, DWORD fallback) const {
    ULONG value = fallback;
    // Without a configuration, or when the lookup fails, the caller's fallback is returned.
    if (!config_ ||
        FAILED(config_->GetConfigNumber(Bstr(section_).Get(), Bstr(name).Get(), &value)))
        return fallback;
    return value;
}

std::u16string Script::Text(const char16_t* name) const {
    Bstr value;
    if (!config_ ||
        config_->GetConfigString(Bstr(section_).Get(), Bstr(name).Get(), value.Put()) != S_OK)
        return {};
    std::u16string text = value.Str();
    // Keeps only the text before the first NUL.
    if (const auto nul = text.find(u'\0'); nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

void Record(const std::u16string& who, const std::u16string& event) {
    const char* path = std::getenv("MVR_HOST_TEST_RECORD");
    if (!path)
        return;
    const std::string line = text::ToUtf8(who + u" " + event) + "\n";
    // The file is opened and closed for each line, and O_APPEND adds every line at the end; the
    // write's result is ignored.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::u16string MessageLabel(ISMessage* message) {
    return Field(message, Text).value_or(u"-");
}

void Hang(DWORD ms) {
    std::unique_lock lock(hangMutex);
    // Captured before waiting, so the predicate also ignores spurious wake-ups; a value of 0 for
    // ms returns at once.
    const unsigned generation = hangGeneration;
    hangCv.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return hangGeneration != generation; });
}

void ReleaseHangs() {
    const std::lock_guard lock(hangMutex);
    ++hangGeneration;
    hangCv.notify_all();
}

} // namespace mvr::host::test
