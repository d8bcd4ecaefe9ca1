// The command words: which line selects which word.
#include "gateway/service/command_line.h"

#include <gtest/gtest.h>

namespace mvr4::server {
namespace {

// One command line and the word FindCommand should pick from it, or std::nullopt when it picks
// none.
struct LineCase {
    const char16_t* line;
    std::optional<Command> expected;
};

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, FindsTheWord) {
    EXPECT_EQ(FindCommand(GetParam().line), GetParam().expected) << "line index";
}

// The word is matched without regard to case and after either '-' or '/', but must end the line:
// "-RegServer x" and "-Runner" pick nothing, "-D" is no command word, and the directory part of
// the path does not disturb the search.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(LineCase{u"/opt/mvr/KOV_Service -Instance", Command::instance},
                      LineCase{u"/opt/mvr/KOV_Service /UnregServer", Command::unregister},
                      LineCase{u"/opt/mvr/KOV_Service -regserver", Command::register_server},
                      LineCase{u"/opt/mvr/KOV_Service -SERVICE", Command::register_service},
                      LineCase{u"/opt/mvr/KOV_Service -Run", Command::run},
                      LineCase{u"/opt/mvr/KOV_Service -RegServer x", std::nullopt},
                      LineCase{u"/opt/mvr/KOV_Service", std::nullopt},
                      LineCase{u"/opt/mvr/KOV_Service -D", std::nullopt},
                      LineCase{u"/opt/kov-2/KOV_Service -Run", Command::run},
                      LineCase{u"/opt/mvr/KOV_Service -Runner", std::nullopt}));

} // namespace
} // namespace mvr4::server
