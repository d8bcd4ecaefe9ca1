// Which values of a client's application fields the exchange's layouts carry.
#include "components/trader-gateway/field_values.h"

#include "interfaces/message_kinds.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace mvr::trader {
namespace {

using namespace kinds;

// "54=1|38=5|" -> the fields in order.
std::vector<MessageField> Fields(const std::string& text) {
    // Splits on '|' and then at the first '=' in each piece; the tag is parsed with stol and the
    // value is widened char by char, so only ASCII text comes through unchanged. For example,
    // "54=1|44=|" gives {54, u"1"} and {44, u""}, and the trailing '|' adds no empty field.
    std::vector<MessageField> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, '|');) {
        const auto eq = field.find('=');
        const std::string value = field.substr(eq + 1);
        fields.push_back(
            {std::stol(field.substr(0, eq)), std::u16string(value.begin(), value.end())});
    }
    return fields;
}

// One expectation: the message kind, its fields in Fields' text form, and the tag expected to be
// refused.
struct ValueCase {
    MessageType type;
    const char* fields;
    std::uint32_t refused; // 0: carried
    // The expected refusal reason; it is checked only when refused is nonzero.
    std::uint32_t reason;
};

TEST(CheckFieldValues, RefusesWhatTheLayoutsCannotCarryAndKeepsWhatTheyMap) {
    // Within each kind, cases may repeat a tag; in the trade capture report the second 54 is the
    // one refused, so a repeat is checked on its own value.
    constexpr ValueCase kCases[] = {
        {ORDER_SINGLE, "54=1|40=7|59=0|38=100|44=10.5|", 0, 0},
        {ORDER_SINGLE, "54=R|40=4|59=6|38=200.00|44=-1.25|99=3|", 0, 0},
        {ORDER_SINGLE, "54=5|40=A|59=4|38=1|", 0, 0},
        {ORDER_SINGLE, "54=2|40=3|59=2|38=1|210=0|", 0, 0},
        {ORDER_SINGLE, "54=Z|40=7|38=100|", 54, kValueOutOfRange},
        {ORDER_SINGLE, "54=12|40=7|38=100|", 54, kValueOutOfRange},
        {ORDER_SINGLE, "54=1|40=2|38=100|", 40, kValueOutOfRange},
        {ORDER_SINGLE, "54=1|40=7|59=5|38=100|", 59, kValueOutOfRange},
        {ORDER_SINGLE, "54=1|40=7|38=+200.00|", 38, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=7|38=-1|", 38, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=7|38=1e3|", 38, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=7|38=.|", 38, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=7|38=5|210=1.2.3|", 210, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=7|38=5|44=+10|", 44, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=7|38=5|44=|", 44, kIncorrectFormat},
        {ORDER_SINGLE, "54=1|40=3|38=5|99=ten|", 99, kIncorrectFormat},
        // fields no layout of the kind carries are left to the exchange
        {ORDER_SINGLE, "54=1|40=7|38=5|111=x|31=y|", 0, 0},
        {ORDER_CANCEL_REQUEST, "54=Z|40=2|38=+1|210=5|", 0, 0},
        {ORDER_CANCEL_REQUEST, "210=-5|", 210, kIncorrectFormat},
        {ORDER_CANCEL_REPLACE_REQUEST, "54=1|40=2|38=5|", 40, kValueOutOfRange},
        {ORDER_CANCEL_REPLACE_REQUEST, "54=1|40=7|38=5|44=x|", 44, kIncorrectFormat},
        // an edit is written with the cancel's layout, which carries only the disclosed volume
        {ORDER_CANCEL_REPLACE_REQUEST, "18=S|54=1|40=2|38=5|", 0, 0},
        {ORDER_CANCEL_REPLACE_REQUEST, "18=q|210=x|", 210, kIncorrectFormat},
        {TRADE_CAPTURE_REPORT, "552=2|54=1|54=Z|31=10|32=5|", 54, kValueOutOfRange},
        {TRADE_CAPTURE_REPORT, "552=1|54=5|31=-10|32=5.0|", 0, 0},
        {QUOTE, "54=Z|132=1|133=2|134=3|135=4|", 0, 0},
        {QUOTE, "132=1|134=-3|", 134, kIncorrectFormat},
        {QUOTE_REQUEST, "146=1|54=X|38=1|", 54, kValueOutOfRange},
        {QUOTE_CANCEL, "54=Z|", 0, 0},
    };
    for (const auto& c : kCases) {
        const auto refusal = CheckFieldValues(Fields(c.fields), c.type);
        if (c.refused == 0) {
            // Prints the tag that was refused, or 0 if none, so the failing case can be told
            // apart.
            EXPECT_FALSE(refusal) << c.fields << " refused " << (refusal ? refusal->tag : 0);
            continue;
        }
        // An ASSERT returns from the whole test, so the cases after a missing refusal are not run
        // and refusal is never dereferenced empty.
        ASSERT_TRUE(refusal) << c.fields;
        EXPECT_EQ(refusal->tag, c.refused) << c.fields;
        EXPECT_EQ(refusal->reason, c.reason) << c.fields;
        // The refusal text must name the tag in angle brackets; for example, a refusal of tag 54
        // must contain u"<54>".
        EXPECT_NE(refusal->text.find(u"<" +
                                     [&] {
                                         // to_string yields ASCII digits, which are widened one by
                                         // one to compare with the UTF-16 text.
                                         const auto s = std::to_string(c.refused);
                                         return std::u16string(s.begin(), s.end());
                                     }() +
                                     u">"),
                  std::u16string::npos)
            << c.fields;
    }
}

} // namespace
} // namespace mvr::trader
