// The start rules: the command-line word, and the LocalService value for a start without one.
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/convert.h"

#include <vector>

namespace mvr::service {
namespace {

// Only ASCII A to Z are folded: 'S' (0x53) plus 32 is 's' (0x73). Every other unit, including
// non-ASCII letters, must match exactly.
char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// Different lengths never compare equal, so a command word matches only when it is the whole rest
// of the line.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Closes a registry key when it goes out of scope.
class Key {
public:
    // Holds at most one HKEY, filled through out(), so each key opened is closed on every early
    // return.
    Key() = default;
    ~Key() {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace

LocalServiceRule ReadLocalService(std::u16string_view appid, DWORD max_chars) {
    LocalServiceRule rule;
    Key appids;
    rule.status = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, appids.out());
    if (rule.status != ERROR_SUCCESS)
        return rule;
    Key app;
    const std::u16string name(appid);
    rule.status = RegOpenKeyExW(appids.get(), name.c_str(), 0, KEY_READ, app.out());
    if (rule.status != ERROR_SUCCESS)
        return rule;
    // The extra element leaves room for the terminator, and `size` is given in bytes.
    std::vector<char16_t> buffer(static_cast<std::size_t>(max_chars) + 1);
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    const LONG read = RegQueryValueExW(app.get(), u"LocalService", nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer.data()), &size);
    // The content is never examined. A read that does not return ERROR_SUCCESS leaves as_service
    // false while status stays ERROR_SUCCESS.
    rule.as_service = read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
    return rule;
}

LONG SetLocalService(std::u16string_view appid, std::optional<std::u16string_view> service_name) {
    Key appids;
    LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_WRITE, appids.out());
    if (status != ERROR_SUCCESS)
        return status;
    Key app;
    const std::u16string name(appid);
    status = RegOpenKeyExW(appids.get(), name.c_str(), 0, KEY_WRITE, app.out());
    if (status != ERROR_SUCCESS)
        return status;
    // Deleting first makes a call without a service name an unregistration; a value already absent
    // is not treated as an error.
    status = RegDeleteValueW(app.get(), u"LocalService");
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return status;
    if (!service_name)
        return ERROR_SUCCESS;
    auto set = [&](const char16_t* value_name, std::u16string_view text) {
        const std::u16string value(text);
        // The length includes the terminator: "abc" gives (3 + 1) * 2 = 8 bytes.
        return RegSetValueExW(app.get(), value_name, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    };
    status = set(u"LocalService", *service_name);
    // ServiceParameters is written only when LocalService was; the first failing status is the one
    // returned.
    if (status == ERROR_SUCCESS)
        status = set(u"ServiceParameters", u"-Service");
    return status;
}

std::optional<std::size_t> FindCommandWord(std::u16string_view command_line,
                                           const std::vector<std::u16string_view>& words) {
    std::size_t pos = 0;
    // Example: in "app.exe /Service" with words {"service"}, '/' is found at 8, the rest "Service"
    // equals word 0 ignoring case, and 0 is returned. "-Service x" never matches, and ++pos lets
    // each later separator be tried.
    while ((pos = command_line.find_first_of(u"-/", pos)) != std::u16string_view::npos) {
        const std::u16string_view rest = command_line.substr(pos + 1);
        for (std::size_t i = 0; i < words.size(); ++i)
            if (EqualNoCase(rest, words[i]))
                return i;
        ++pos;
    }
    return std::nullopt;
}

std::u16string CommandLine(int argc, const char* const* argv) {
    std::u16string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += u' ';
        // Each argument, argv[0] included, is added without quoting, so an argument that contains
        // blanks cannot be told apart from several.
        line += text::FromUtf8(argv[i]);
    }
    return line;
}

} // namespace mvr::service
