/*
 * Copies the table's words in order so the platform matcher's index maps straight back to
 * kCommandWords; no match means no command.
 */
#include "gateway/service/command_line.h"

#include "platform/service/service.h"

#include <vector>

namespace mvr4::server {

std::optional<Command> FindCommand(std::u16string_view command_line) {
    std::vector<std::u16string_view> words;
    for (const auto& entry : kCommandWords)
        words.push_back(entry.word);
    const auto index = mvr::service::FindCommandWord(command_line, words);
    if (!index)
        return std::nullopt;
    return kCommandWords[*index].command;
}

} // namespace mvr4::server
