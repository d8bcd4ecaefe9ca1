// mvr-fake-exchange's command line: what it takes and what it refuses, with a reason.
#include "tests/peers/exchange/exchange_options.h"

#include <gtest/gtest.h>

namespace mvr::peers {
namespace {

// A full command line sets every field. Each refused line must yield no options and a message
// holding both its fragment and the usage text.
TEST(ExchangeOptions, TakesEveryOptionAndRefusesBadOnes) {
    // A control port of 0 is accepted, while --data-port 0 is refused below.
    const auto full = ParseExchangeOptions({"--control-port", "0", "--data-port", "7001", "--firm",
                                            "4444", "--password", "s3cret", "--data-port-wait",
                                            "5000", "--drop-after", "3", "--drop-at", "2"});
    ASSERT_TRUE(full.options) << full.message;
    EXPECT_EQ(full.options->control_port, 0);
    EXPECT_EQ(full.options->data_port, 7001);
    EXPECT_EQ(full.options->firm, 4444);
    EXPECT_EQ(full.options->password, "s3cret");
    EXPECT_EQ(full.options->wait_ms, 5000);
    EXPECT_EQ(full.options->drop_after, 3);
    EXPECT_EQ(full.options->drop_at, 2);

    struct C {
        std::vector<std::string> line;
        std::string said;
    };
    // The refused lines are a missing data port, ports outside 1 to 65535 or not all digits, a
    // five-digit FirmID, a zero wait, a negative drop count, a non-numeric drop point, an option
    // without its value and an unknown option.
    const C refused[] = {
        {{}, "--data-port is required"},
        {{"--control-port", "1"}, "--data-port is required"},
        {{"--data-port", "0"}, "takes a number from 1 to 65535"},
        {{"--data-port", "65536"}, "takes a number from 1 to 65535"},
        {{"--data-port", "70x"}, "not \"70x\""},
        {{"--data-port", "7001", "--firm", "10000"}, "--firm takes a number"},
        {{"--data-port", "7001", "--data-port-wait", "0"}, "--data-port-wait takes a number"},
        {{"--data-port", "7001", "--drop-after", "-1"}, "--drop-after takes a number"},
        {{"--data-port", "7001", "--drop-at", "x"}, "--drop-at takes a number"},
        {{"--data-port", "7001", "--firm"}, "--firm needs a value"},
        {{"--data-port", "7001", "--colour", "red"}, "unknown option --colour"},
    };
    for (const auto& c : refused) {
        const auto parsed = ParseExchangeOptions(c.line);
        EXPECT_FALSE(parsed.options) << c.said;
        // The check is by substring, so each fragment need only appear somewhere in the message.
        EXPECT_NE(parsed.message.find(c.said), std::string::npos) << parsed.message;
        EXPECT_NE(parsed.message.find("usage:"), std::string::npos);
    }
    // --help is not a failure: help is set, no options come back, and the usage names reply kinds
    // such as TF-part.
    const auto help = ParseExchangeOptions({"--help"});
    EXPECT_TRUE(help.help);
    EXPECT_FALSE(help.options);
    EXPECT_NE(help.message.find("TF-part"), std::string::npos) << help.message;
}

// --replies may repeat. Each one gives a client order id and a comma-separated list of kinds, kept
// in the given order.
TEST(ExchangeOptions, TakesReplyPlansByClientOrderIdAndRefusesBadOnes) {
    const auto plans = ParseExchangeOptions(
        {"--data-port", "7001", "--replies", "K1=TB,TF-part,TF-full", "--replies", "K2=TR"});
    ASSERT_TRUE(plans.options) << plans.message;
    const std::map<std::string, std::vector<std::string>> expected{
        {"K1", {"TB", "TF-part", "TF-full"}}, {"K2", {"TR"}}};
    EXPECT_EQ(plans.options->replies, expected);

    struct C {
        std::vector<std::string> replies;
        std::string said;
    };
    // The refused plans are no '=', an empty id, an empty kind list, an empty kind after a
    // trailing comma, an unknown kind, the same id twice and an id over 16 characters.
    const C refused[] = {
        {{"K1"}, "takes CLORDID=KIND"},
        {{"=TB"}, "takes CLORDID=KIND"},
        {{"K1="}, "takes CLORDID=KIND"},
        {{"K1=TB,"}, "unknown kind \"\""},
        {{"K1=TB,TZ"}, "unknown kind \"TZ\""},
        {{"K1=TB", "K1=TC-cancel"}, "K1 is given twice"},
        {{"ABCDEFGHIJKLMNOPQ=TB"}, "longer than 16 characters"},
    };
    for (const auto& c : refused) {
        // Every line carries a valid data port, so the refusal can only come from the plans.
        std::vector<std::string> line{"--data-port", "7001"};
        for (const auto& plan : c.replies) {
            line.push_back("--replies");
            line.push_back(plan);
        }
        const auto parsed = ParseExchangeOptions(line);
        EXPECT_FALSE(parsed.options) << c.said;
        EXPECT_NE(parsed.message.find(c.said), std::string::npos) << parsed.message;
    }
}

} // namespace
} // namespace mvr::peers
