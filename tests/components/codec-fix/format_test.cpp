// Format: MsgType first, the header fields next, then the rest in slot order, with
// BodyLength and CheckSum that a parser accepts; fields that would change what the
// text says are left out with a report; work-area limits refuse, never cut.
#include "codec_fixture.h"

#include "interfaces/message_kinds.h"

#include <gmock/gmock.h>

namespace mvr::fix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds nothing to CodecFixture; it gives the plain TEST_F cases a suite name and is the base of
// the parameterised suites below.
class FormatTest : public CodecFixture {};

// The text as it should be, given its fields from 35 on.
std::string Expected(std::string_view body) {
    // Both sides go through Readable, so a failing comparison prints the text in the same form as
    // Format's second result, which the tests turn back with Wire before Parse.
    return Readable(Message(body));
}

// One message built from a kind and its fields in the given order; that order is the slot order
// Format keeps among header fields and among body fields.
struct Case {
    const char* name;
    MessageType type;
    Fields fields;
    std::string body; // expected text from field 35 on, without the CheckSum
};

// Worked order: in HeaderFieldsFirst the slots 56, 11, 49, 34 come out as 56, 49, 34 in front and
// 11 behind. In AllHeaderTags the tags go in descending order and are written as given, with 55
// moved to the end. Ids 6002 and 10001 drop while 6001 stays. In DataWithSohAfterItsLength, 95=14
// matches "abc|554=forged" (3+1+3+1+6 = 14), so the SOH stays inside field 96.
std::vector<Case> Cases() {
    return {
        {"HeaderFieldsFirst",
         kinds::ORDER_SINGLE,
         {{56, "GW"}, {11, "ORD1"}, {49, "BRK"}, {34, "7"}},
         "35=D|56=GW|49=BRK|34=7|11=ORD1|"},
        {"MsgTypeFieldWinsAndIsWrittenOnce",
         kinds::ORDER_SINGLE,
         {{11, "X"}, {35, "G"}},
         "35=G|11=X|"},
        {"ApplicationWithoutMsgType", APPLICATION_MESSAGE_TYPE, {{58, "t"}}, "35=?|58=t|"},
        {"ApplicationWithMsgType", APPLICATION_MESSAGE_TYPE, {{35, "C"}, {58, "t"}}, "35=C|58=t|"},
        {"UnknownKind", UNKNOWN_MESSAGE_TYPE, {{58, "t"}}, "35=?|58=t|"},
        {"KindWithoutWrittenMsgType", kinds::TPZ_ENTRY, {{58, "t"}}, "35=?|58=t|"},
        {"SessionKind", LOGON_MESSAGE_TYPE, {{98, "0"}, {108, "30"}}, "35=A|98=0|108=30|"},
        {"EmptyValue", HEARTBEAT_MESSAGE_TYPE, {{112, ""}}, "35=0|112=|"},
        {"ExchangeIdsLeftOut",
         kinds::EXECUTION_REPORT,
         {{10001, "x"}, {6001, "in"}, {6002, "out"}, {17, "E1"}},
         "35=8|6001=in|17=E1|"},
        {"DataWithSohAfterItsLength",
         LOGON_MESSAGE_TYPE,
         {{95, "14"}, {96, "abc|554=forged"}, {98, "0"}},
         "35=A|95=14|96=abc|554=forged|98=0|"},
        {"SecureDataWithSohInTheHeader",
         kinds::ORDER_SINGLE,
         {{11, "X"}, {90, "3"}, {91, "a|b"}},
         "35=D|90=3|91=a|b|11=X|"},
        {"DataWithoutSohNeedsNoLength",
         kinds::EXECUTION_REPORT,
         {{355, "plain"}},
         "35=8|355=plain|"},
        {"AllHeaderTags",
         kinds::ORDER_SINGLE,
         {{370, "t"}, {369, "t"}, {347, "t"}, {213, "t"}, {212, "t"}, {145, "t"},   {144, "t"},
          {143, "t"}, {142, "t"}, {129, "t"}, {128, "t"}, {122, "t"}, {116, "t"},   {115, "t"},
          {97, "t"},  {91, "t"},  {90, "t"},  {57, "t"},  {56, "t"},  {55, "body"}, {52, "t"},
          {50, "t"},  {49, "t"},  {43, "t"},  {34, "t"}},
         "35=D|370=t|369=t|347=t|213=t|212=t|145=t|144=t|143=t|142=t|129=t|128=t|122=t|116=t|"
         "115=t|97=t|91=t|90=t|57=t|56=t|52=t|50=t|49=t|43=t|34=t|55=body|"},
    };
}

class FormatCaseTest : public FormatTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FormatCaseTest, WritesTheExpectedText) {
    const Case& c = GetParam();
    // Build puts the fields in the order of the case, so the expected body reflects reordering by
    // Format and not by Build.
    Consumed message = Build(c.type, c.fields);
    const auto [hr, text] = Format(message.Get());
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(text, Expected(c.body));
    // Every case here is written whole, so any report would mean a field was left out or changed.
    EXPECT_THAT(config_->Reports(), IsEmpty());
}

// The case name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Messages, FormatCaseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// reports holds the description of each report in the order Format raised them.
struct LeftOut {
    const char* name;
    MessageType type;
    Fields fields;
    std::string body; // expected text from field 35 on, without the CheckSum
    std::vector<std::u16string> reports;
};

class FormatLeftOutTest : public FormatTest, public ::testing::WithParamInterface<LeftOut> {};

// A field that would change what the text says, or that a parser refuses, is left
// out with a report; the rest of the message is still written.
TEST_P(FormatLeftOutTest, WritesTheRestAndReportsTheField) {
    const LeftOut& c = GetParam();
    Consumed message = Build(c.type, c.fields);
    const auto [hr, text] = Format(message.Get());
    ASSERT_EQ(hr, S_OK);
    // Only the offending field is missing: fields before and after it are written as in the
    // passing cases.
    EXPECT_EQ(text, Expected(c.body));
    EXPECT_EQ(config_->Descriptions(), c.reports);
    Consumed parsed;
    // The shortened text must still parse, so leaving a field out keeps BodyLength and CheckSum
    // consistent with what is written.
    EXPECT_EQ(Parse(Wire(text), parsed), S_OK);
}

// DataLongerThanItsLength keeps 95=3 but drops 96, whose 14 characters do not match. In
// DataSeparatedFromItsLength, 49 sits between 90 and 91, so 91 is judged without its length and
// its SOH leaves it out. MsgTypeWithSoh writes the kind's own 35=D instead of the given value.
INSTANTIATE_TEST_SUITE_P(
    Messages, FormatLeftOutTest,
    ::testing::Values(
        LeftOut{"SohInAValue",
                kinds::EXECUTION_REPORT,
                {{58, "hello|56=EVIL"}, {17, "E1"}},
                "35=8|17=E1|",
                {u"Field 58 left out: its value holds SOH."}},
        LeftOut{"NoTag",
                kinds::EXECUTION_REPORT,
                {{0, "x"}, {17, "E1"}},
                "35=8|17=E1|",
                {u"Field 0 left out: 0 is no tag."}},
        LeftOut{"FramingFields",
                kinds::EXECUTION_REPORT,
                {{8, "a"}, {9, "b"}, {17, "E1"}, {10, "c"}},
                "35=8|17=E1|",
                {u"Field 8 left out: BeginString, BodyLength and CheckSum are written by Format.",
                 u"Field 9 left out: BeginString, BodyLength and CheckSum are written by Format.",
                 u"Field 10 left out: BeginString, BodyLength and CheckSum are written by "
                 u"Format."}},
        LeftOut{"DataLongerThanItsLength",
                LOGON_MESSAGE_TYPE,
                {{95, "3"}, {96, "abc|554=forged"}},
                "35=A|95=3|",
                {u"Field 96 left out: the length field in front of it does not give its length."}},
        LeftOut{"DataAfterALengthThatIsNoNumber",
                LOGON_MESSAGE_TYPE,
                {{95, "x"}, {96, "abc"}},
                "35=A|95=x|",
                {u"Field 96 left out: the length field in front of it does not give its length."}},
        LeftOut{"DataWithSohWithoutItsLength",
                LOGON_MESSAGE_TYPE,
                {{96, "abc|554=forged"}, {98, "0"}},
                "35=A|98=0|",
                {u"Field 96 left out: its value holds SOH."}},
        LeftOut{"DataSeparatedFromItsLength",
                kinds::ORDER_SINGLE,
                {{90, "3"}, {49, "B"}, {91, "a|b"}},
                "35=D|90=3|49=B|",
                {u"Field 91 left out: its value holds SOH."}},
        LeftOut{"MsgTypeWithSoh",
                kinds::ORDER_SINGLE,
                {{35, "D|56=EVIL"}, {11, "X"}},
                "35=D|11=X|",
                {u"MsgType holds SOH; the MsgType of the message kind is written instead."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormatTest, ClearedFieldsAreLeftOut) {
    Consumed message = Build(kinds::ORDER_SINGLE, {{11, "A"}, {58, "gone"}, {55, "S"}});
    // Clearing the middle slot must not stop the fields after it: 55 is still written after the
    // gap.
    ASSERT_EQ(message->ClearFieldByID(static_cast<FieldID>(58)), S_OK);
    EXPECT_EQ(Format(message.Get()).second, Expected("35=D|11=A|55=S|"));
}

TEST_F(FormatTest, FormattedTextParsesBackToItsFields) {
    Consumed message = Build(kinds::EXECUTION_REPORT, {{37, "O1"}, {49, "GW"}, {150, "0"}});
    const auto [hr, text] = Format(message.Get());
    ASSERT_EQ(hr, S_OK);
    Consumed parsed;
    ASSERT_EQ(Parse(Wire(text), parsed), S_OK);
    // Parse gives MsgType first, then header field 49, then the body fields in slot order, the
    // same order Format wrote.
    EXPECT_THAT(FieldsOf(parsed.Get()),
                ElementsAre(std::pair{35, std::string("8")}, std::pair{49, std::string("GW")},
                            std::pair{37, std::string("O1")}, std::pair{150, std::string("0")}));
}

// Lowers MaxValidTagId to 100 so the limit can be tested with small ids.
class LowMaxTagTest : public FormatTest {
    // The codec-wide section is read when the scheduler's own has no value.
    void Configure(ConfigDouble& config) override {
        // Set only in the fallback section, so the codec must read it there when the scheduler's
        // section gives nothing.
        config.SetNumber(std::u16string(kFallbackSection), u"MaxValidTagId", 100);
    }
};

TEST_F(LowMaxTagTest, FieldsFromMaxValidTagIdOnAreLeftOut) {
    // The limit is exclusive from its value on: 99 is kept, 100 and 5000 are dropped, with no need
    // for a matching report.
    Consumed message = Build(kinds::ORDER_SINGLE, {{99, "in"}, {100, "out"}, {5000, "out"}});
    EXPECT_EQ(Format(message.Get()).second, Expected("35=D|99=in|"));
}

// report is the only description expected, since a refusal ends Format at the first area that
// overflows.
struct Limit {
    const char* name;
    Fields fields;
    const char16_t* report;
};

class FormatLimitTest : public FormatTest, public ::testing::WithParamInterface<Limit> {};

TEST_P(FormatLimitTest, RefusesWhatExceedsAWorkArea) {
    Consumed message = Build(kinds::NEWS, GetParam().fields);
    Bstr text;
    // A refusal gives E_INVALIDARG with no text at all; no partial message is handed back.
    EXPECT_EQ(codec_->Format(message.Get(), CLIENT_SIDE, text.Put()), E_INVALIDARG);
    EXPECT_TRUE(text.IsNull());
    EXPECT_THAT(config_->Descriptions(), ElementsAre(GetParam().report));
}

// Worked sizes: "35=" + 508 + SOH is 512 > 511; "49=" + 2600 + SOH is 2604 > 2559; "58=" + 12800 +
// SOH is 12804 > 12799. In Together each area fits (2544 and 12784), yet with MsgType and CheckSum
// the whole passes 15339.
INSTANTIATE_TEST_SUITE_P(
    Areas, FormatLimitTest,
    ::testing::Values(
        Limit{"MsgType",
              {{35, std::string(508, 'M')}},
              u"Message too long: MsgType field exceed 511 characters."},
        Limit{"Header",
              {{58, "x"}, {49, std::string(2600, 'h')}},
              u"Message too long: header fields exceed 2559 characters."},
        Limit{"Body",
              {{58, std::string(12800, 'b')}},
              u"Message too long: body fields exceed 12799 characters."},
        Limit{"Together",
              {{49, std::string(2540, 'h')}, {58, std::string(12780, 'b')}},
              u"Message too long: fields from MsgType to CheckSum exceed 15339 characters."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormatTest, LargestBodyThatFitsIsWritten) {
    // "58=" + value + SOH fills the body area exactly.
    Consumed message = Build(kinds::EXECUTION_REPORT, {{58, std::string(12799 - 4, 'b')}});
    const auto [hr, text] = Format(message.Get());
    ASSERT_EQ(hr, S_OK);
    Consumed parsed;
    // Parsing shows the text written at the largest size is still one well-formed message.
    EXPECT_EQ(Parse(Wire(text), parsed), S_OK);
}

} // namespace
} // namespace mvr::fix::testing
