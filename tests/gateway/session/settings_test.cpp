// What Initialize reads: start values with their fallbacks, ids, the password rule and the
// errors of missing keys.
#include "session_fixture.h"

namespace session_test {
namespace {

using mvr::text::Narrow;

class SettingsTest : public SessionTest {};

struct StartCase {
    const char* name;
    std::vector<std::pair<const char16_t*, DWORD>> values;
    std::uint32_t data_in, data_out, control_in, control_out;
};

// Each case starts the VORN private key empty, writes its values and builds session 1. An offset,
// even a zero one, wins over the init value, and zero becomes one. In the last case the in offset
// is 0 and the init value is 11, yet the result is 1. The last outgoing control number is the only
// counter that stays 0 when nothing is set.
TEST_F(SettingsTest, StartValuesFallBackAndNeverStartAtZero) {
    const StartCase cases[] = {
        {"nothing set", {}, 1, 1, 1, 0},
        {"offsets",
         {{u"DataInSeqNumberOffset", 5},
          {u"DataOutSeqNumberOffset", 6},
          {u"ControlInSeqNumberOffset", 7},
          {u"ControlOutSeqNumberOffset", 8}},
         5,
         6,
         7,
         8},
        {"init values when offsets absent",
         {{u"InitSeqNumberValue", 11}, {u"InitOutSeqNumberValue", 12}},
         11,
         12,
         1,
         0},
        {"offsets win over init values",
         {{u"DataInSeqNumberOffset", 3}, {u"InitSeqNumberValue", 11}},
         3,
         1,
         1,
         0},
        {"zero gives one",
         {{u"DataInSeqNumberOffset", 0},
          {u"InitSeqNumberValue", 11},
          {u"InitOutSeqNumberValue", 0},
          {u"ControlInSeqNumberOffset", 0}},
         1,
         1,
         1,
         0},
    };
    for (const auto& c : cases) {
        const auto priv = Private(u"VORN");
        // With no subkey named, this clears every value and subkey of the key. Without it, one
        // case's values would still be there for the next.
        RegDeleteTreeW(priv.get(), nullptr);
        for (const auto& [name, value] : c.values) {
            SetDword(priv.get(), name, value);
        }
        Make(1);
        ASSERT_EQ(protocol_->Initialize(nullptr), S_OK) << c.name;
        EXPECT_EQ(protocol_->ExpectedIncomingData(), c.data_in) << c.name;
        EXPECT_EQ(protocol_->NextOutgoingData(), c.data_out) << c.name;
        // The cache size follows the next outgoing data number in every case.
        EXPECT_EQ(protocol_->CacheSize(), c.data_out) << c.name;
        EXPECT_EQ(protocol_->ExpectedIncomingControl(), c.control_in) << c.name;
        EXPECT_EQ(protocol_->LastOutgoingControl(), c.control_out) << c.name;
    }
}

// The first control message sent after the connect carries the password as an eight-character
// field from character 11. A value of 127 characters is cut to eight, while one of 128 or more is
// blanked as if it were empty.
TEST_F(SettingsTest, PasswordKeepsEightCharactersOfAValueBelow128) {
    struct Case {
        std::u16string value;
        const char* field;
    };
    const Case cases[] = {
        {u"longpassword", "longpass"},
        {std::u16string(127, u'p'), "pppppppp"},
        {std::u16string(128, u'p'), "        "},
        {u"", "        "},
    };
    for (const auto& c : cases) {
        mvr::registry::SetStringValue(Section(u"CTCI").get(), u"CommsLoginPassword", c.value);
        Make();
        ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
        ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
        transport_->Sink()->NetConnect(0, S_OK);
        owner_.RunTasks();
        // The substring runs to the end of the message, so the field must also be the message's
        // last part.
        EXPECT_EQ(transport_->ControlSent().at(0).substr(11), c.field);
    }
    // A value of the wrong type is treated as no password at all.
    SetDword(Section(u"CTCI").get(), u"CommsLoginPassword", 5); // not a string
    Make();
    ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
    ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
    transport_->Sink()->NetConnect(0, S_OK);
    owner_.RunTasks();
    EXPECT_EQ(transport_->ControlSent().at(0).substr(11), "        ");
}

// Both 10 and the all-ones value are reported as illegal, once each, and the order text then
// carries '0' as its server digit.
TEST_F(SettingsTest, AnIllegalServerIdIsReportedAndZeroIsUsed) {
    for (const DWORD server : {DWORD{10}, DWORD{0xFFFFFFFF}}) {
        SetDword(root_.get(), u"ServerID", server);
        reporter_->Clear();
        Establish();
        EXPECT_EQ(reporter_->Count("<ServerID> does not exist or has illegal value"), 1u);
        std::u16string text = Order();
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        // The text is passed by reference, and the digit is read from it after the call.
        ASSERT_EQ(protocol_->SendCTCIMessage('A', text, 0, sequence, transmitted), S_OK);
        EXPECT_EQ(text[4], u'0');
    }
    // With the value gone entirely, the report names it as missing.
    RegDeleteValueW(root_.get(), u"ServerID");
    reporter_->Clear();
    Make();
    ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
    EXPECT_EQ(reporter_->Count("<ServerID> does not exist"), 1u);
}

TEST_F(SettingsTest, MissingKeysGiveTheWindowsErrorAndNothingIsRead) {
    // The value goes with the key that is deleted next, so the 1 read afterwards is the start
    // value and not 9.
    SetDword(Private(u"TPZ").get(), u"DataOutSeqNumberOffset", 9);
    const auto tpz = Section(u"TPZ");
    ASSERT_EQ(RegDeleteTreeW(tpz.get(), u"private"), ERROR_SUCCESS);
    Make(2);
    EXPECT_EQ(protocol_->Initialize(nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(protocol_->NextOutgoingData(), 1u);

    // A missing whole section fails id 1 in the same way.
    ASSERT_EQ(RegDeleteTreeW(root_.get(), u"VORN"), ERROR_SUCCESS);
    Make(1);
    EXPECT_EQ(protocol_->Initialize(nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    Make(7); // no section belongs to this id
    EXPECT_EQ(protocol_->Initialize(nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

} // namespace
} // namespace session_test
