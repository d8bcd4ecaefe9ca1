// The control texts the gateway composes, byte for byte, and how received ones are read.
#include "gateway/session/control_message.h"
#include "platform/text/convert.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace mvr4::server;
using mvr::text::Narrow;

// Composed pairs a case name with a composer and the exact narrowed bytes it must produce.
struct Composed {
    const char* name;
    std::function<std::u16string()> compose;
    const char* bytes;
};

// Every text starts with a four-digit sequence, a three-digit code and a four-digit firm. A login
// then pads its password with spaces to eight, last-received adds one eight-digit number,
// retransmit adds two, and logout adds nothing. This fixes the lengths at 19, 19, 27 and 11
// whatever the values.
TEST(ControlMessageTest, ComposedTextsHaveTheirExactBytes) {
    const Composed cases[] = {
        {"login pads the password to eight", [] { return ctrl::ComposeLogin(7, 1234, u"abc"); },
         "00074071234abc     "},
        {"login of an eight-character password",
         [] { return ctrl::ComposeLogin(9999, 12, u"12345678"); }, "9999407001212345678"},
        {"last received", [] { return ctrl::ComposeLastReceived(12, 1234, 345); },
         "0012406123400000345"},
        {"retransmit", [] { return ctrl::ComposeRetransmit(1, 1234, 17, 19); },
         "000140512340000001700000019"},
        {"logout", [] { return ctrl::ComposeLogout(42, 1234); }, "00424901234"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Narrow(c.compose()), c.bytes) << c.name;
    }
    EXPECT_EQ(ctrl::ComposeLogin(1, 1, u"x").size(), 19u);
    EXPECT_EQ(ctrl::ComposeLastReceived(1, 1, 1).size(), 19u);
    EXPECT_EQ(ctrl::ComposeRetransmit(1, 1, 1, 1).size(), 27u);
    EXPECT_EQ(ctrl::ComposeLogout(1, 1).size(), 11u);
}

// A login's password becomes eight asterisks whatever its length. Other texts, and a login-coded
// text too short to hold a password, come back unchanged.
TEST(ControlMessageTest, OnlyTheLoginPasswordIsMasked) {
    EXPECT_EQ(Narrow(ctrl::MaskedForRecord(ctrl::ComposeLogin(7, 1234, u"s3cret"))),
              "00074071234********");
    const std::u16string last = ctrl::ComposeLastReceived(7, 1234, 407);
    EXPECT_EQ(ctrl::MaskedForRecord(last), last);
    EXPECT_EQ(ctrl::MaskedForRecord(u"0001407"), u"0001407");
}

// Numbers run from 1 to 9999; 0 gives 1, and 9999 or anything past it wraps to 1.
TEST(ControlMessageTest, ControlNumbersWrapFrom9999To1) {
    EXPECT_EQ(ctrl::NextControlSequence(0), 1u);
    EXPECT_EQ(ctrl::NextControlSequence(9998), 9999u);
    EXPECT_EQ(ctrl::NextControlSequence(9999), 1u);
    EXPECT_EQ(ctrl::NextControlSequence(10000), 1u);
}

// ParseReceived reads 4 sequence, 3 code and 4 firm digits, and the rest is data, so a 7-character
// text gives firm 0 and empty data. ReadNumber stops at the end of the text or at the first
// non-digit: "0001" from position 2 reads "01" as 1, and "12ab" reads 12.
TEST(ControlMessageTest, ReceivedFieldsBeyondTheTextReadAsZero) {
    const auto full = ctrl::ParseReceived(u"00055081234000001230000045600000000");
    EXPECT_EQ(full.sequence, 5u);
    EXPECT_EQ(full.code, 508);
    EXPECT_EQ(full.firm_id, 1234u);
    EXPECT_EQ(Narrow(full.data), "00000123000004560000");
    EXPECT_EQ(ctrl::ReadNumber(full.data, 0, 8), 123u);
    EXPECT_EQ(ctrl::ReadNumber(full.data, 8, 8), 456u);

    const auto shorter = ctrl::ParseReceived(u"0006590");
    EXPECT_EQ(shorter.code, 590);
    EXPECT_EQ(shorter.firm_id, 0u);
    EXPECT_TRUE(shorter.data.empty());
    EXPECT_EQ(ctrl::ReadNumber(u"0001", 2, 8), 1u);
    EXPECT_EQ(ctrl::ReadNumber(u"12ab", 0, 4), 12u);
    EXPECT_EQ(ctrl::ReadNumber(u"", 0, 8), 0u);
}

} // namespace
