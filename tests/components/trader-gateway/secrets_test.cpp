// What a client sends as a secret (its password, a new password, secure and raw data) is
// masked in everything the trader writes: the day's log, which the log tool prints, and its
// reports; the log is its owner's and group's only, and still reads back after a restart.
#include "trader_fixture.h"

#include "components/trader-gateway/log_text.h"

#include <fstream>
#include <sys/stat.h>

namespace mvr::trader::test {
namespace {

constexpr const char* kSecrets[] = {"SuperSecret123", "NewSecret456", "raw|data", "sec|ure"};

class Secrets : public TraderTest {
protected:
    // Everything the journal wrote so far.
    std::string JournalText() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "journal")) {
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
};

TEST_F(Secrets, AreMaskedInTheLogAndTheReports) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=30|553=alice|554=SuperSecret123|925=NewSecret456|95=8|96=raw|data|90=7|"
             "91=sec|ure|");
    const auto records = LogRecords();
    ASSERT_FALSE(records.empty());
    const std::string& logon = records.front().text;
    EXPECT_NE(logon.find(Wire("553=***|554=***|925=***|95=3|96=***|90=3|91=***|")),
              std::string::npos)
        << logon;
    std::vector<LogField> fields;
    EXPECT_TRUE(ParseLogText(logon, fields)); // the lengths agree with the masks
    ASSERT_TRUE(WaitFor([&] { return JournalText().find("554=***") != std::string::npos; }));
    const std::string journal = JournalText();
    for (const char* secret : kSecrets) {
        for (const auto& r : records)
            EXPECT_EQ(r.text.find(Wire(secret)), std::string::npos) << secret;
        EXPECT_EQ(journal.find(Wire(secret)), std::string::npos) << secret;
    }
    struct stat st {};
    ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The masked log restores the session.
    ASSERT_EQ(Start(), S_OK);
    Logon(2);
}

} // namespace
} // namespace mvr::trader::test
