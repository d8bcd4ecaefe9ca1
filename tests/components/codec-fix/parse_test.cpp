// Parse: valid texts become messages holding field 35 first and then every field in
// text order, data fields read by their length; corrupt texts are refused with their
// code and reports, and the received text quoted in a report has its secrets masked.
#include "codec_fixture.h"

#include "interfaces/message_kinds.h"
#include "interfaces/protocol_any_kind.h"

#include <gmock/gmock.h>

namespace mvr::fix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ParseTest : public CodecFixture {};

constexpr std::string_view kOrderBody =
    "35=D|49=BROKER01|56=GATEWAY|34=12|52=20261213-13:45:01.123|11=ORD-1|21=1|55=ALPHA|"
    "54=1|38=1500|40=2|44=12.345|60=20261213-13:45:01.100|";

// `count` fields 5000, 5001, ... with short values, to fill more than one block of
// fields on their way into the message.
std::string ManyFields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += std::to_string(5000 + i) + "=v" + std::to_string(i) + "|";
    return out;
}

TEST_F(ParseTest, HeartbeatHoldsOnlyItsMsgType) {
    Consumed message;
    ASSERT_EQ(Parse(Wire("8=FIX.4.4|9=5|35=0|10=163|"), message), S_OK);
    MessageType type{};
    ASSERT_EQ(message->get_Type(&type), S_OK);
    EXPECT_EQ(type, HEARTBEAT_MESSAGE_TYPE);
    EXPECT_THAT(FieldsOf(message.Get()), ElementsAre(std::pair{35, std::string("0")}));
    MessageSide side{};
    ASSERT_EQ(message->get_Side(&side), S_OK);
    EXPECT_EQ(side, SERVER_SIDE);
    Bstr creator;
    ASSERT_EQ(message->get_Creator(creator.Put()), S_OK);
    EXPECT_EQ(creator.View(), u"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}");
    EXPECT_THAT(config_->Reports(), IsEmpty());
}

TEST_F(ParseTest, OrderKeepsTextOrderAndRepeatedTags) {
    Consumed message;
    ASSERT_EQ(Parse(Message(std::string(kOrderBody) + "58=first|58=second|"), message), S_OK);
    MessageType type{};
    ASSERT_EQ(message->get_Type(&type), S_OK);
    EXPECT_EQ(type, kinds::ORDER_SINGLE);
    const Fields fields = FieldsOf(message.Get());
    ASSERT_EQ(fields.size(), 15u);
    EXPECT_EQ(fields.front(), (std::pair{35, std::string("D")}));
    EXPECT_EQ(fields[1], (std::pair{49, std::string("BROKER01")}));
    EXPECT_EQ(fields[13], (std::pair{58, std::string("first")}));
    EXPECT_EQ(fields[14], (std::pair{58, std::string("second")}));
}

TEST_F(ParseTest, CheckSumDigitsNeedNoLeadingZerosAndTrailingTextIsIgnored) {
    // Chosen so that the checksum is a single digit: "10=0" and "10=000" both match.
    const std::u16string text = Wire("8=FIX.4.4|9=13|35=0|112=hzz|");
    const unsigned sum = CheckSumOf(text);
    ASSERT_LT(sum, 10u);
    for (const std::string& trailer :
         {"10=" + std::to_string(sum) + "|", "10=" + ThreeDigits(sum) + "|",
          "10=" + ThreeDigits(sum) + "|8=FIX.4.4|garbage"}) {
        Consumed message;
        ASSERT_EQ(Parse(text + Wire(trailer), message), S_OK) << trailer;
        EXPECT_EQ(FieldsOf(message.Get()).size(), 2u);
    }
}

TEST_F(ParseTest, EmptyValueIsStoredEmpty) {
    Consumed message;
    ASSERT_EQ(Parse(Message("35=0|58=|"), message), S_OK);
    EXPECT_THAT(FieldsOf(message.Get()),
                ElementsAre(std::pair{35, std::string("0")}, std::pair{58, std::string()}));
}

TEST_F(ParseTest, ValuesLongerThanTheInlineScratchArriveWhole) {
    const std::string long_text(5000, 'x');
    Consumed message;
    ASSERT_EQ(Parse(Message("35=B|148=" + long_text + "|58=short|"), message), S_OK);
    const Fields fields = FieldsOf(message.Get());
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].second, long_text);
    EXPECT_EQ(fields[2].second, "short");
}

TEST_F(ParseTest, FieldsBeyondOneBlockArriveInOrder) {
    Consumed message;
    ASSERT_EQ(Parse(Message("35=B|" + ManyFields(200) + "58=end|"), message), S_OK);
    const Fields fields = FieldsOf(message.Get());
    ASSERT_EQ(fields.size(), 202u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(fields[static_cast<std::size_t>(i + 1)],
                  (std::pair{5000 + i, "v" + std::to_string(i)}));
    EXPECT_EQ(fields.back(), (std::pair{58, std::string("end")}));
}

struct DataCase {
    const char* name;
    std::string body;
    Fields fields; // after field 35
};

class ParseDataTest : public ParseTest, public ::testing::WithParamInterface<DataCase> {};

// A data field right after its length field holds exactly that many characters, SOH
// and field lookalikes included; anywhere else it ends at the first SOH.
TEST_P(ParseDataTest, ReadsDataFieldsByTheirLength) {
    const DataCase& c = GetParam();
    Consumed message;
    ASSERT_EQ(Parse(Message(c.body), message), S_OK);
    Fields expected = c.fields;
    expected.insert(expected.begin(), {35, c.body.substr(3, c.body.find('|') - 3)});
    EXPECT_EQ(FieldsOf(message.Get()), expected);
    EXPECT_THAT(config_->Reports(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDataTest,
    ::testing::Values(
        DataCase{"RawDataHidesNoPassword",
                 "35=A|95=14|96=abc|554=forged|98=0|",
                 {{95, "14"}, {96, "abc|554=forged"}, {98, "0"}}},
        DataCase{"SecureDataInTheHeader",
                 "35=D|49=B|90=3|91=a|b|11=X|",
                 {{49, "B"}, {90, "3"}, {91, "a|b"}, {11, "X"}}},
        DataCase{"EncodedTextMayHoldAMsgType",
                 "35=8|354=6|355=|35=D||58=t|",
                 {{354, "6"}, {355, "|35=D|"}, {58, "t"}}},
        DataCase{"XmlDataOfLengthZero", "35=0|212=0|213=|", {{212, "0"}, {213, ""}}},
        DataCase{"DataWithoutItsLength", "35=A|96=abc|58=x|", {{96, "abc"}, {58, "x"}}},
        DataCase{"LengthOfAnotherPair", "35=B|95=1|355=ab|", {{95, "1"}, {355, "ab"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    std::u16string text;
    HRESULT code;
    std::vector<std::u16string> first_reports; // then the text itself, unless empty
    bool quotes_text;
};

std::u16string Long(std::size_t n) {
    return std::u16string(n, u'x');
}

std::vector<Refused> RefusedTexts() {
    const std::u16string body_ok = Wire("35=D|11=A|");
    return {
        {"BeginStringOfAnotherVersion",
         Message("35=0|", "FIX.4.2"),
         E_INVALIDARG,
         {u"Invalid message (Illegal BeginString). Message is following"},
         true},
        {"NoBeginString",
         Wire("9=5|35=0|10=000|"),
         E_INVALIDARG,
         {u"Invalid message (Missing BeginString). Message is following"},
         true},
        {"NoBodyLength",
         WithCheckSum("8=FIX.4.4|35=0|"),
         E_INVALIDARG,
         {u"Invalid message (Missing BodyLength). Message is following"},
         true},
        {"BodyLengthZero", WithCheckSum("8=FIX.4.4|9=0|35=0|"), E_INVALIDARG, {}, false},
        {"BodyLengthWithoutDigits", WithCheckSum("8=FIX.4.4|9=abc|35=0|"), E_INVALIDARG, {}, false},
        {"BodyLengthWithOtherCharacters",
         WithCheckSum("8=FIX.4.4|9=5x|35=0|"),
         E_INVALIDARG,
         {u"Invalid message (Illegal BodyLength). Message is following"},
         true},
        {"BodyLengthNegative",
         WithCheckSum("8=FIX.4.4|9=-5|35=0|58=x|"),
         E_FAIL,
         {u"Invalid message (Negative BodyLength). Message is following"},
         true},
        {"BodyLengthShort",
         WithCheckSum("8=FIX.4.4|9=10|35=D|11=A|58=more|"),
         E_FAIL,
         {u"BodyLength error in message that follows."},
         true},
        {"BodyLengthShortByOne",
         WithCheckSum("8=FIX.4.4|9=9|35=D|11=A|"),
         E_FAIL,
         {u"BodyLength error in message that follows."},
         true},
        {"BodyLengthLong",
         WithCheckSum("8=FIX.4.4|9=11|35=D|11=A|"),
         E_FAIL,
         {u"BodyLength error in message that follows."},
         true},
        {"BodyLengthHuge",
         WithCheckSum("8=FIX.4.4|9=99999999999999|35=D|11=A|"),
         E_FAIL,
         {u"BodyLength error in message that follows."},
         true},
        {"CheckSumWrong",
         Wire("8=FIX.4.4|9=5|35=0|10=164|"),
         E_FAIL,
         {u"Checksum error in message that follows."},
         true},
        {"NoMsgType",
         Message("49=A|35=0|"),
         E_INVALIDARG,
         {u"Invalid message (Missing MsgType). Message is following"},
         true},
        {"MsgTypeOfThreeCharacters",
         Message("35=ABC|"),
         E_INVALIDARG,
         {u"Invalid message (Illegal MsgType). Message is following"},
         true},
        {"MsgTypeUnknown",
         Message("35=U|"),
         E_INVALIDARG,
         {u"Invalid message (Unknown MsgType). Message is following"},
         true},
        {"SixDigitTag",
         Message("35=D|123456=x|"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 123456=x\x01"
          u"10="},
         false},
        {"FieldWithoutEquals",
         Message("35=D|55ALPHA|"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 55ALPHA\x01"
          u"10="},
         false},
        {"TagZero",
         Message("35=D|0=x|"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 0=x\x01"
          u"10="},
         false},
        {"LastFieldWithoutSoh",
         Wire("8=FIX.4.4|9=10|35=D|11=A|58=x"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 58=x"},
         false},
        {"CheckSumWithoutSoh",
         Wire("8=FIX.4.4|9=5|35=0|10=163"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 10=163"},
         false},
        {"SecondMsgType",
         Message("35=D|11=A|35=0|"),
         E_INVALIDARG,
         {u"Invalid message (Repeated MsgType). Message is following"},
         true},
        {"SecondBeginString",
         Message("35=D|11=A|8=FIX.4.4|"),
         E_INVALIDARG,
         {u"Invalid message (Repeated BeginString). Message is following"},
         true},
        {"SecondBodyLength",
         Message("35=D|9=5|11=A|"),
         E_INVALIDARG,
         {u"Invalid message (Repeated BodyLength). Message is following"},
         true},
        {"DataLengthPastTheText",
         Message("35=B|354=40|355=short|"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 355=short\x01"
          u"10="},
         false},
        {"DataLengthNotEndingAtSoh",
         Message("35=B|354=3|355=short|"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 355=short\x01"
          u"10="},
         false},
        {"DataLengthNotANumber",
         Message("35=B|354=5x|355=short|"),
         E_INVALIDARG,
         {u"Error trying to parse FIX Message near: 355=short\x01"
          u"10="},
         false},
        {"TagAboveMessageRange",
         Message("35=D|30001=big|"),
         E_INVALIDARG,
         {u"ISMessage::SetField(big) error."},
         false},
        // A refused field wherever it stands: in the first block of fields, in a later
        // one, and before a field that cannot be read (the refusal comes first).
        {"TagAboveMessageRangeEarlyAmongMany",
         Message("35=D|" + ManyFields(5) + "30001=big|" + ManyFields(100)),
         E_INVALIDARG,
         {u"ISMessage::SetField(big) error."},
         false},
        {"TagAboveMessageRangeLateAmongMany",
         Message("35=D|" + ManyFields(100) + "30001=big|58=x|"),
         E_INVALIDARG,
         {u"ISMessage::SetField(big) error."},
         false},
        {"TagAboveMessageRangeBeforeAnUnreadableField",
         Message("35=D|30001=big|x=1|"),
         E_INVALIDARG,
         {u"ISMessage::SetField(big) error."},
         false},
        {"NullText",
         std::u16string(),
         E_INVALIDARG,
         {u"Invalid message. Message is following"},
         false},
        {"LongerThanAccepted",
         Wire("8=FIX.4.4|9=32760|35=B|58=") + Long(32768),
         E_INVALIDARG,
         {u"Invalid message. Message is following"},
         false},
    };
}

class ParseRefusalTest : public ParseTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(ParseRefusalTest, RefusesWithItsCodeAndReports) {
    const Refused& c = GetParam();
    Consumed message;
    HRESULT hr = S_OK;
    if (std::string_view(c.name) == "NullText")
        hr = codec_->Parse(nullptr, SERVER_SIDE, message.Put());
    else
        hr = Parse(c.text, message);
    EXPECT_EQ(hr, c.code);
    EXPECT_EQ(message.Get(), nullptr);

    const auto reports = config_->Reports();
    std::vector<std::u16string> expected = c.first_reports;
    if (c.quotes_text)
        expected.push_back(c.text);
    ASSERT_EQ(reports.size(), c.name == std::string_view("LongerThanAccepted") ||
                                      c.name == std::string_view("NullText")
                                  ? 2u
                                  : expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        // Reports about an unreadable field quote the text from there on.
        EXPECT_THAT(Readable(reports[i].description), ::testing::StartsWith(Readable(expected[i])))
            << i;
    for (const auto& r : reports) {
        EXPECT_EQ(r.severity, ERROR_SEVERITY);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.module, u"FIX_Protocol");
        EXPECT_EQ(r.function, u"Parse");
        EXPECT_EQ(r.scheduler, kScheduler);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseRefusalTest, ::testing::ValuesIn(RefusedTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

// The parse of a listener that keeps a session: a text whose one fault is a MsgType that
// names no kind becomes a message of kind UNKNOWN_MESSAGE_TYPE, which its trader answers.
// Parse itself, which every other reader uses, refuses it as before.
class ParseAnyKindTest : public ParseTest {
protected:
    HRESULT ParseAnyKind(std::u16string_view text, Consumed& out) {
        ComPtr<IProtocolAnyKind> any_kind;
        EXPECT_EQ(codec_.As(any_kind), S_OK);
        if (!any_kind)
            return E_NOINTERFACE;
        const Bstr bstr(text);
        return any_kind->ParseAnyKind(bstr.Get(), CLIENT_SIDE, out.Put());
    }
    // What a parse reported: code and description of each report.
    std::vector<std::pair<HRESULT, std::u16string>> TakeReports() {
        std::vector<std::pair<HRESULT, std::u16string>> out;
        for (const auto& r : config_->Reports())
            out.emplace_back(r.code, r.description);
        config_->ClearReports();
        return out;
    }
};

TEST_F(ParseAnyKindTest, AMsgTypeThatNamesNoKindGivesAnUnknownMessageWithAllItsFields) {
    for (const std::string type : {"AZ", "DX", "U", "U1", "Y", "n", "+", "UAB"}) {
        const std::u16string text = Message("35=" + type + "|49=C|56=G|34=7|58=a|58=c|");
        Consumed message;
        ASSERT_EQ(ParseAnyKind(text, message), S_OK) << type;
        MessageType kind{};
        ASSERT_EQ(message->get_Type(&kind), S_OK);
        EXPECT_EQ(kind, UNKNOWN_MESSAGE_TYPE) << type;
        MessageSide side{};
        ASSERT_EQ(message->get_Side(&side), S_OK);
        EXPECT_EQ(side, CLIENT_SIDE);
        EXPECT_EQ(FieldsOf(message.Get()),
                  (Fields{{35, type}, {49, "C"}, {56, "G"}, {34, "7"}, {58, "a"}, {58, "c"}}))
            << type;
        EXPECT_THAT(TakeReports(), IsEmpty()) << type;
        Consumed refused;
        EXPECT_EQ(Parse(text, refused), E_INVALIDARG) << type;
        EXPECT_EQ(refused.Get(), nullptr);
        TakeReports();
    }
}

TEST_F(ParseAnyKindTest, TakesEveryOtherTextAsParseDoes) {
    const std::u16string text = Message(std::string(kOrderBody));
    Consumed parsed;
    ASSERT_EQ(Parse(text, parsed), S_OK);
    Consumed taken;
    ASSERT_EQ(ParseAnyKind(text, taken), S_OK);
    MessageType kind{};
    ASSERT_EQ(taken->get_Type(&kind), S_OK);
    EXPECT_EQ(kind, kinds::ORDER_SINGLE);
    EXPECT_EQ(FieldsOf(taken.Get()), FieldsOf(parsed.Get()));
    // Every refusal but that of the unknown MsgType stands, with the same reports.
    for (const Refused& c : RefusedTexts()) {
        const std::string_view name = c.name;
        if (name == "MsgTypeUnknown" || name == "MsgTypeOfThreeCharacters")
            continue;
        TakeReports();
        Consumed by_parse;
        const HRESULT parse_hr = Parse(c.text, by_parse);
        const auto parse_reports = TakeReports();
        Consumed by_any_kind;
        EXPECT_EQ(ParseAnyKind(c.text, by_any_kind), parse_hr) << c.name;
        EXPECT_EQ(by_any_kind.Get(), nullptr) << c.name;
        EXPECT_EQ(TakeReports(), parse_reports) << c.name;
    }
}

// A MsgType that names no kind in a text that is faulty in another way too: refused for
// that fault. An empty MsgType is no kind at all: refused as unknown.
TEST_F(ParseAnyKindTest, AnUnknownMsgTypeInAFaultyTextIsRefusedForItsFault) {
    std::u16string bad_sum = Message("35=U|58=x|");
    bad_sum[bad_sum.size() - 2] ^= 1;
    const struct {
        const char* name;
        std::u16string text;
        HRESULT code;
        std::u16string_view report;
    } cases[] = {
        {"CheckSumWrong", bad_sum, E_FAIL, u"Checksum error in message that follows."},
        {"BodyLengthShort", WithCheckSum("8=FIX.4.4|9=10|35=U|11=A|58=more|"), E_FAIL,
         u"BodyLength error in message that follows."},
        {"SecondMsgType", Message("35=AZ|11=A|35=0|"), E_INVALIDARG,
         u"Invalid message (Repeated MsgType). Message is following"},
        {"FieldWithoutEquals", Message("35=DX|55ALPHA|"), E_INVALIDARG,
         u"Error trying to parse FIX Message near: "},
        {"MsgTypeEmpty", Message("35=|58=x|"), E_INVALIDARG,
         u"Invalid message (Unknown MsgType). Message is following"},
    };
    for (const auto& c : cases) {
        Consumed message;
        EXPECT_EQ(ParseAnyKind(c.text, message), c.code) << c.name;
        EXPECT_EQ(message.Get(), nullptr) << c.name;
        const auto reports = TakeReports();
        ASSERT_FALSE(reports.empty()) << c.name;
        EXPECT_THAT(Readable(reports.front().second), ::testing::StartsWith(Readable(c.report)))
            << c.name;
    }
}

TEST_F(ParseTest, TooLongTextIsQuotedOnlyUpToTheLongestAcceptedText) {
    Consumed message;
    const std::u16string text = Wire("8=FIX.4.4|9=5|35=0|") + Long(40000);
    EXPECT_EQ(Parse(text, message), E_INVALIDARG);
    const auto reports = config_->Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].description.size(), 32767u);
}

TEST_F(ParseTest, LongestAcceptedTextParses) {
    // 18 characters of fields 8 and 9, 10 of "35=B|148=" and "|", 7 of the CheckSum.
    const std::u16string text = Message("35=B|148=" + std::string(32767 - 35, 'y') + "|");
    ASSERT_EQ(text.size(), 32767u);
    Consumed message;
    EXPECT_EQ(Parse(text, message), S_OK);
}

TEST_F(ParseTest, RejectedTextIsReportedWithSecretsMasked) {
    const std::u16string text =
        Wire("8=FIX.4.4|9=60|35=A|553=trader7|554=hunter2|925=newpass|95=3|96=r w|58=x|10=000|");
    Consumed message;
    EXPECT_EQ(Parse(text, message), E_FAIL);
    const auto reports = config_->Reports();
    ASSERT_EQ(reports.size(), 2u);
    const std::string quoted = Readable(reports[1].description);
    EXPECT_EQ(quoted, "8=FIX.4.4|9=60|35=A|553=***|554=***|925=***|95=3|96=***|58=x|10=000|");
}

// Refused Logons whose secrets hold SOH: no report shows any part of them.
TEST_F(ParseTest, RefusedSecretsWithSohStayMasked) {
    std::u16string bad_sum = Message("35=A|95=7|96=s3c|s3c|98=0|");
    bad_sum[bad_sum.size() - 2] ^= 1;
    const std::u16string texts[] = {
        // The length ends inside the secret: refused at the secret's field.
        Message("35=A|95=4|96=s3c|s3c|s3c|98=0|"),
        Message("35=A|49=B|90=2|91=s3c|s3c|98=0|"),
        // The secret reads whole; a later fault refuses the text, which is quoted.
        Message("35=A|95=7|96=s3c|s3c|35=0|"),
        bad_sum,
    };
    for (const auto& text : texts) {
        config_->ClearReports();
        Consumed message;
        EXPECT_NE(Parse(text, message), S_OK) << Readable(text);
        const auto descriptions = config_->Descriptions();
        bool quoted = false;
        for (const auto& d : descriptions) {
            EXPECT_THAT(Readable(d), Not(HasSubstr("s3c"))) << Readable(text);
            quoted = quoted || Readable(d).find("***") != std::string::npos;
        }
        EXPECT_TRUE(quoted) << Readable(text);
    }
}

TEST_F(ParseTest, UnreadableFieldNearASecretIsMaskedToo) {
    Consumed message;
    EXPECT_EQ(Parse(Message("35=A|98=0|x|554=hunter2|"), message), E_INVALIDARG);
    const auto descriptions = config_->Descriptions();
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_THAT(Readable(descriptions[0]), HasSubstr("554=***"));
    EXPECT_THAT(Readable(descriptions[0]), Not(HasSubstr("hunter2")));
}

} // namespace
} // namespace mvr::fix::testing
