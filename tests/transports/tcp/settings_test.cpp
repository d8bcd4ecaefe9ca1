// Setting texts of a connect attempt, and the LOGIN mask of the traces.
#include "transports/tcp/login_mask.h"
#include "transports/tcp/settings.h"

#include <gtest/gtest.h>

namespace mvr4::server::rare {
namespace {

// Leading digits are read up to the first other character, so "12ab" gives 12. Zero, empty text, a
// leading non-digit, a sign and any value above 65535 give no port, including one past 32 bits
// that would otherwise wrap back to 1.
TEST(SettingsTest, Ports) {
    struct Case {
        std::u16string_view text;
        std::optional<std::uint16_t> port;
    };
    for (const Case c :
         {Case{u"8080", 8080}, Case{u"65535", 65535}, Case{u"12ab", 12}, Case{u"0", std::nullopt},
          Case{u"", std::nullopt}, Case{u"ab12", std::nullopt}, Case{u"65536", std::nullopt},
          Case{u"4294967297", std::nullopt}, Case{u"-1", std::nullopt}}) {
        EXPECT_EQ(ParsePort(c.text), c.port);
    }
}

TEST(SettingsTest, AddressTextsAreNeverCut) {
    EXPECT_EQ(ParseAddressText(u"10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(ParseAddressText(std::u16string(63, u'a')), std::string(63, 'a'));
    // Sixty-three characters pass whole; sixty-four are rejected rather than shortened.
    EXPECT_EQ(ParseAddressText(std::u16string(64, u'a')), std::nullopt);
    // An embedded NUL ends the address, so only "host" is kept.
    EXPECT_EQ(ParseAddressText(std::u16string(u"host\0tail", 9)), "host");
}

TEST(LoginMaskTest, OnlyTheLoginsPasswordIsHidden) {
    // The first eleven characters stay, and every one after them up to the end or a NUL becomes
    // '*', in narrow and wide text alike.
    EXPECT_EQ(MaskLogin(std::string_view("0001407444453cr3tPw")), "00014074444********");
    EXPECT_EQ(MaskLogin(std::u16string_view(u"0001407444453cr3tPw")), u"00014074444********");
    // A text that starts "0001406" rather than "0001407" is left whole.
    EXPECT_EQ(MaskLogin(std::string_view("000140644440000001")), "000140644440000001");
    // The frame's NUL and filler stay as they are.
    EXPECT_EQ(MaskLogin(std::string_view("0001407444411\0\0", 15)),
              std::string("00014074444**\0\0", 15));
}

} // namespace
} // namespace mvr4::server::rare
