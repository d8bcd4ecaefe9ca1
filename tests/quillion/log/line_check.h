#pragma once
// Checks that trace lines came out whole: the 48-character head, then the text.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace quillion::test {

// The text after a well-formed head carrying `label`; nothing for a malformed line.
// Head: the thread id left-aligned in ten columns, a blank, the label and
// "[YYYY/MM/DD hh:mm:ss.mmm]= ".
inline std::optional<std::string> LineText(std::string_view line, std::string_view label) {
    constexpr std::string_view stamp = "[dddd/dd/dd dd:dd:dd.ddd]= ";
    if (line.size() < 48 || !std::isdigit(static_cast<unsigned char>(line[0])))
        return std::nullopt;
    std::size_t i = 0;
    while (i < 10 && std::isdigit(static_cast<unsigned char>(line[i])))
        ++i;
    for (; i < 11; ++i)
        if (line[i] != ' ')
            return std::nullopt;
    if (line.substr(11, 10) != label)
        return std::nullopt;
    for (std::size_t k = 0; k < stamp.size(); ++k) {
        const char c = line[21 + k];
        if (stamp[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != stamp[k])
            return std::nullopt;
    }
    return std::string(line.substr(48));
}

} // namespace quillion::test
