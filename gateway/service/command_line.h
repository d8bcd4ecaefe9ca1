#pragma once
// KOV_Service's command words: one word after "-" or "/", compared without regard to
// case, counted only when nothing follows it on the line; the first of the table that
// matches decides.
#include <array>
#include <optional>
#include <string_view>

namespace mvr4::server {

enum class Command { instance, unregister, register_server, register_service, run };

struct CommandWord {
    std::u16string_view word;
    Command command;
};

inline constexpr std::array<CommandWord, 5> kCommandWords = {{
    {u"Instance", Command::instance},
    {u"UnregServer", Command::unregister},
    {u"RegServer", Command::register_server},
    {u"Service", Command::register_service},
    {u"Run", Command::run},
}};

// The command of the whole line (program path included), or none.
std::optional<Command> FindCommand(std::u16string_view command_line);

} // namespace mvr4::server
