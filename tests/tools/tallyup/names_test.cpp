// The checks and texts that decide what reaches logsift's argument vector and the FTP
// client's commands.
#include "tools/tallyup/names.h"
#include "tools/tallyup/upload.h"

#include <gtest/gtest.h>

namespace {

using namespace tallyup;

TEST(TallyupNames, MemberIdsAndAddresses) {
    struct Case {
        std::string text;
        bool member_id;
        bool ip;
    };
    // A member id is one to four letters or digits. An address is four dot-separated parts of one
    // to three digits, each 0 to 255, with nothing before or after. No case here passes both
    // checks.
    const Case cases[] = {
        {"AB12", true, false},       {"a", true, false},
        {"", false, false},          {"ABCDE", false, false},
        {"A;id", false, false},      {"A B", false, false},
        {"$(x)", false, false},      {"10.20.30.40", false, true},
        {"0.0.0.0", false, true},    {"255.255.255.255", false, true},
        {"256.1.1.1", false, false}, {"1.2.3", false, false},
        {"1.2.3.4.5", false, false}, {"1.2.3.4 ", false, false},
        {"1..3.4", false, false},    {"1.2.3.0004", false, false},
        {"1.2.3.4;x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidMemberId(c.text), c.member_id) << c.text;
        EXPECT_EQ(IsValidIpAddress(c.text), c.ip) << c.text;
    }
}

TEST(TallyupNames, PathsFollowTheGatewaysDirectoryRule) {
    // A separator is added only when the directory does not already end in one.
    EXPECT_EQ(DataLogPath("/var/log/mvr", "20261213"), "/var/log/mvr/MVR__20261213.log");
    EXPECT_EQ(DataLogPath("/var/log/mvr/", "20261213"), "/var/log/mvr/MVR__20261213.log");
    // An empty directory gives the bare file name.
    EXPECT_EQ(DataLogPath("", "20261213"), "MVR__20261213.log");
    // The dots of the address become dashes.
    EXPECT_EQ(StatisticsFileName("10.20.30.40"), "MVR_Stats10-20-30-40.txt");
    EXPECT_TRUE(HasControlCharacter("a\nb"));
    // DEL counts as a control character.
    EXPECT_TRUE(HasControlCharacter("a\x7f"));
    // Blanks, slashes and the byte 0xE9 are not control characters.
    EXPECT_FALSE(HasControlCharacter("my logs/\xe9"));
}

TEST(TallyupUpload, CommandsEscapeEveryWordAndCarryNoBareText) {
    Settings s;
    s.ftp_server = "127.0.0.1";
    s.ftp_port = 2121;
    s.ftp_user = "us er";
    s.ftp_password = R"(p"a\s's)";
    EXPECT_EQ(UploadCommands(s, "/my logs/MVR_Stats1-2-3-4.txt", "MVR_Stats1-2-3-4.txt"),
              "open 127.0.0.1 2121\n"
              "user us\\ er p\\\"a\\\\s\\'s\n"
              "put /my\\ logs/MVR_Stats1-2-3-4.txt MVR_Stats1-2-3-4.txt\n"
              "bye\n");
}

TEST(TallyupUpload, OnlyA226AfterTheStoreStartedConfirmsIt) {
    struct Case {
        const char* output;
        bool confirmed;
    };
    // A 226 counts only after the "local: ... remote:" line of the put. A 226 greeting before it
    // does not count, empty output gives false, and CRLF endings are accepted.
    const Case cases[] = {
        {"230 Login successful.\nlocal: /a remote: b\n150 Ok\n226 Transfer complete.\n", true},
        {"226 Welcome\nlocal: /a remote: b\n530 Log in with USER and PASS first.\n", false},
        {"local: /a remote: b\n553 Not allowed.\n221 Goodbye.\n", false},
        {"", false},
        {"local: /a remote: b\r\n226 Done\r\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoreConfirmed(c.output), c.confirmed) << c.output;
    }
}

TEST(TallyupUpload, FailureTextsStarOutTheAccountAndAddress) {
    Settings s;
    s.ftp_server = "ftp.example";
    s.ftp_user = "KestaUser";
    s.ftp_password = "Secret9";
    // The 221 after the 530 is passed over, and the password in the chosen reply becomes "***".
    EXPECT_EQ(LastReply(s, "331 Password required for KestaUser\n530 Bad Secret9\n221 Bye\n", ""),
              "530 Bad ***");
    // With no standard output, the text comes from the error stream, with the server name starred
    // out.
    EXPECT_EQ(LastReply(s, "", "tnftp: Can't connect to `ftp.example:21': refused\n"),
              "tnftp: Can't connect to `***:21': refused");
}

} // namespace
