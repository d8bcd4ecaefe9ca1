// The client list's text, the slot a signature owns, and the dates a log query accepts.
#include "gateway/service/clients/log_date.h"
#include "gateway/service/clients/slot_index.h"
#include "gateway/service/clients/valid_clients.h"
#include "interfaces/gateway_errors.h"
#include "platform/text/convert.h"

#include <gtest/gtest.h>

namespace mvr4::server {
namespace {

using namespace std::string_literals;

TEST(ValidClients, BothFormsSplitIntoTheSameEntries) {
    std::vector<std::u16string> multi;
    std::vector<std::u16string> plain;
    std::u16string error;
    // The s suffix makes a std::u16string whose length counts the embedded nulls; a plain literal
    // would stop at the first \0. The empty piece after HOSTB:a ends the list, so IGNORED:2 is
    // never returned.
    ASSERT_EQ(ParseValidClients(u"HOSTA:1\0HOSTB:a\0\0IGNORED:2\0"s, true, multi, error), S_OK);
    EXPECT_EQ(multi, (std::vector<std::u16string>{u"HOSTA:1", u"HOSTB:a"}));
    ASSERT_EQ(ParseValidClients(u"HOSTA:1;HOSTB:a", false, plain, error), S_OK);
    EXPECT_EQ(plain, multi);
    // Empty pieces are kept by the split and skipped by the load.
    ASSERT_EQ(ParseValidClients(u"A:1;;B:2;", false, plain, error), S_OK);
    // Splitting "A:1;;B:2;" on ';' yields four pieces, the doubled and the trailing separator each
    // giving an empty one.
    EXPECT_EQ(plain, (std::vector<std::u16string>{u"A:1", u"", u"B:2", u""}));
    std::vector<ClientEntry> clients;
    // Of the four pieces only "A:1" and "B:2" survive, so clients[1] comes from "B:2".
    ASSERT_EQ(CheckClientEntries(plain, clients, error), S_OK);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[1].machine, u"B");
    // user_id holds the signature character itself, '2', not the number 2.
    EXPECT_EQ(clients[1].user_id, '2');
}

TEST(ValidClients, EntriesAreCheckedAsTheLoadDoes) {
    const std::u16string missing =
        u"Wrong format of clients registry value. Missing ':' and client signature character.";
    const std::u16string signature =
        u"Wrong format of clients registry value. The client signature character is not valid "
        u"('0'-'9', 'a'-'z', 'A'-'Z').";
    const struct {
        std::u16string entry;
        // What ParseValidClients returns for the entry alone; only an entry without any ':' fails
        // here.
        HRESULT parse;             // ParseValidClients
        HRESULT load;              // CheckClientEntries
        std::u16string load_error; // its text
        std::u16string machine = {};
        std::uint8_t user_id = 0;
    } cases[] = {
        {u"HOST1", KOV_E_BAD_ARGUMENT, KOV_E_BAD_ARGUMENT, missing},
        {u"X:", S_OK, KOV_E_BAD_ARGUMENT, missing},
        {u"AB", S_OK, KOV_E_BAD_ARGUMENT, missing},
        {u"HOST:#", S_OK, KOV_E_BAD_ARGUMENT, signature},
        // 'z' would be one slot past the last.
        {u"HOST:z", S_OK, KOV_E_BAD_ARGUMENT, signature},
        {u"H:O:S:T:1", S_OK, S_OK, u"", u"H:O:S:T", '1'},
        {u"HOST:y", S_OK, S_OK, u"", u"HOST", 'y'},
        {u"HOST:Z", S_OK, S_OK, u"", u"HOST", 'Z'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mvr::text::ToUtf8(c.entry));
        std::vector<std::u16string> entries;
        std::u16string error;
        EXPECT_EQ(ParseValidClients(c.entry, false, entries, error), c.parse);
        // The error text is filled exactly when parsing fails.
        EXPECT_EQ(error.empty(), c.parse == S_OK);
        std::vector<ClientEntry> clients;
        // std::vector{c.entry} deduces a one-entry std::vector<std::u16string>.
        EXPECT_EQ(CheckClientEntries(std::vector{c.entry}, clients, error), c.load);
        EXPECT_EQ(error, c.load_error);
        // After a refused load only the code and text are checked, not what clients holds.
        if (c.load == S_OK) {
            ASSERT_EQ(clients.size(), 1u);
            EXPECT_EQ(clients[0].machine, c.machine);
            EXPECT_EQ(clients[0].user_id, c.user_id);
        }
    }
}

// Every listed slot equals the character minus '0': 'A' is 65 - 48 = 17, 'a' is 97 - 48 = 49, 'y'
// is 121 - 48 = 73.
TEST(ValidClients, SignaturesOwnTheirSlots) {
    EXPECT_EQ(SlotIndexOf('0'), 0u);
    EXPECT_EQ(SlotIndexOf('A'), 17u);
    EXPECT_EQ(SlotIndexOf('a'), 49u);
    EXPECT_EQ(SlotIndexOf('y'), 73u);
    // ':', '?' and '@' lie between '9' and 'A' yet get no slot, 'z' is past the end, and 0 and 200
    // lie outside the signature characters.
    for (const int none : {int{'z'}, int{'?'}, int{'#'}, int{':'}, int{'@'}, int{' '}, 0, 200}) {
        EXPECT_FALSE(SlotIndexOf(static_cast<std::uint8_t>(none))) << none;
    }
}

TEST(ValidClients, ConnectionNames) {
    // Ids 0 to 3 have their own names; 4 and -1 both fall back to "IGN".
    EXPECT_EQ(ConnectionDisplayName(0), u"KOV");
    EXPECT_EQ(ConnectionDisplayName(1), u"ORA");
    EXPECT_EQ(ConnectionDisplayName(2), u"TPZ");
    EXPECT_EQ(ConnectionDisplayName(3), u"MVR");
    EXPECT_EQ(ConnectionDisplayName(4), u"IGN");
    EXPECT_EQ(ConnectionDisplayName(-1), u"IGN");
}

// Exactly eight digits, starting "20"; the month's first digit may be at most 1 and the day's at
// most 3, so "20171141" fails but "20171307" passes. Path-like text such as "../../x" is refused.
TEST(LogDate, OnlyEightDigitDatesOfThisCenturyPass) {
    const struct {
        std::u16string_view date;
        bool valid;
    } cases[] = {
        {u"20171107", true},   {u"21171107", false}, {u"20172107", false}, {u"20171141", false},
        {u"20171307", true}, // only the first digit of the month is limited
        {u"20a71107", false},  {u"2017110", false},  {u"20", false},       {u"", false},
        {u"201711070", false}, {u"2017/11/", false}, {u"2017.1.7", false}, {u"../../x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidLogDate(c.date), c.valid) << mvr::text::ToUtf8(c.date);
    }
}

} // namespace
} // namespace mvr4::server
