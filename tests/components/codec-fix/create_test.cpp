// CreateMessage, SetFields and SetField: fields appended from FieldID and value arrays;
// arrays of the wrong shape are refused with a report instead of being misread.
#include "codec_fixture.h"

#include "interfaces/message_kinds.h"

#include <gmock/gmock.h>

namespace mvr::fix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses the fixture unchanged, so each test gets a codec already initialised against config_.
class CreateTest : public CodecFixture {};

// Builds a zero-based VT_I4 vector with one element per id, in the order given.
SafeArray Ids(std::initializer_list<LONG> ids) {
    SafeArray array(SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(ids.size())));
    LONG i = 0;
    for (LONG id : ids) {
        EXPECT_EQ(SafeArrayPutElement(array.Get(), &i, &id), S_OK);
        ++i;
    }
    return array;
}

// Builds a zero-based VT_BSTR vector. SafeArrayPutElement copies a BSTR into the array, so the
// temporary Bstr can go at the end of each pass.
SafeArray Values(std::initializer_list<std::u16string_view> values) {
    SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size())));
    LONG i = 0;
    for (auto value : values) {
        Bstr text(value);
        EXPECT_EQ(SafeArrayPutElement(array.Get(), &i, text.Get()), S_OK);
        ++i;
    }
    return array;
}

// Fields are appended in array order. Format then writes 35=D first, followed by the fields in
// that order, inside the BodyLength and CheckSum framing that Message adds.
TEST_F(CreateTest, MakesAMessageOfTheKindWithTheFields) {
    SafeArray ids = Ids({11, 55, 54});
    SafeArray values = Values({u"ORD1", u"ALPHA", u"1"});
    Consumed message;
    ASSERT_EQ(codec_->CreateMessage(kinds::ORDER_SINGLE, CLIENT_SIDE, ids.Get(), values.Get(),
                                    message.Put()),
              S_OK);
    MessageType type{};
    ASSERT_EQ(message->get_Type(&type), S_OK);
    EXPECT_EQ(type, kinds::ORDER_SINGLE);
    Bstr name;
    ASSERT_EQ(message->get_Name(name.Put()), S_OK);
    // The name is a one-character string, compared with an explicit length of one.
    EXPECT_EQ(name.View(), std::u16string_view(u"\x0C", 1));
    EXPECT_THAT(FieldsOf(message.Get()),
                ElementsAre(std::pair{11, std::string("ORD1")}, std::pair{55, std::string("ALPHA")},
                            std::pair{54, std::string("1")}));
    EXPECT_EQ(Format(message.Get()).second, Readable(Message("35=D|11=ORD1|55=ALPHA|54=1|")));
}

// Kind 0 and a null output pointer are each refused with E_INVALIDARG and one report, so the two
// descriptions appear in call order.
TEST_F(CreateTest, KindZeroAndNullOutputAreRefused) {
    SafeArray ids = Ids({11});
    SafeArray values = Values({u"A"});
    Consumed message;
    EXPECT_EQ(codec_->CreateMessage(0, CLIENT_SIDE, ids.Get(), values.Get(), message.Put()),
              E_INVALIDARG);
    EXPECT_EQ(codec_->CreateMessage(12, CLIENT_SIDE, ids.Get(), values.Get(), nullptr),
              E_INVALIDARG);
    EXPECT_THAT(config_->Descriptions(),
                ElementsAre(u"Illegal message type", u"Null message pointer for output."));
}

// Fetching the second value fails. The output pointer is left null, with no partly filled message
// handed back, and two reports follow: the element error, then SetFields.
TEST_F(CreateTest, FewerValuesThanIdsFailsAndEndsTheMessage) {
    SafeArray ids = Ids({11, 55});
    SafeArray values = Values({u"A"});
    Consumed message;
    const HRESULT hr = codec_->CreateMessage(kinds::ORDER_SINGLE, CLIENT_SIDE, ids.Get(),
                                             values.Get(), message.Put());
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(message.Get(), nullptr);
    EXPECT_THAT(config_->Descriptions(),
                ElementsAre(u"SafeArrayGetElement error.", u"SetFields error."));
}

// SetFields appends after the existing field 11 and stops at the refused id 30001. Field 55, set
// before the failure, stays, and 58 is never set. The single report names the refused id.
TEST_F(CreateTest, SetFieldsAppendsAndKeepsWhatWasSetBeforeAFailure) {
    Consumed message = Build(kinds::ORDER_SINGLE, {{11, "A"}});
    SafeArray ids = Ids({55, 30001, 58});
    SafeArray values = Values({u"S", u"big", u"never"});
    EXPECT_EQ(codec_->SetFields(message.Get(), ids.Get(), values.Get()), E_INVALIDARG);
    EXPECT_THAT(FieldsOf(message.Get()),
                ElementsAre(std::pair{11, std::string("A")}, std::pair{55, std::string("S")}));
    const auto reports = config_->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].function, u"SetField");
    EXPECT_EQ(reports[0].description, u"ISMessage::SetField(30001) error.");
}

// A VT_VARIANT id array and a null id array fail at the bound lookup. A variant or VT_I4 value
// array fails at element fetch. Nothing is appended in any case.
TEST_F(CreateTest, ArraysOfTheWrongTypeAreRefused) {
    Consumed message = Build(kinds::ORDER_SINGLE, {});
    SafeArray variants(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    SafeArray ids = Ids({11, 55});
    SafeArray values = Values({u"A", u"S"});
    EXPECT_EQ(codec_->SetFields(message.Get(), variants.Get(), values.Get()), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(codec_->SetFields(message.Get(), ids.Get(), variants.Get()), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(codec_->SetFields(message.Get(), ids.Get(), ids.Get()), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(codec_->SetFields(message.Get(), nullptr, values.Get()), E_INVALIDARG);
    EXPECT_THAT(config_->Descriptions(),
                ElementsAre(u"SafeArrayGetUBound error.", u"SafeArrayGetElement error.",
                            u"SafeArrayGetElement error.", u"SafeArrayGetUBound error."));
    EXPECT_THAT(FieldsOf(message.Get()), IsEmpty());
}

// Unlike SetFields, which quotes the id, a refused SetField quotes the value ("big") in its
// report.
TEST_F(CreateTest, SetFieldAppendsOneFieldAndQuotesARefusedValue) {
    Consumed message = Build(kinds::ORDER_SINGLE, {{11, "A"}});
    const Bstr value(u"S");
    EXPECT_EQ(codec_->SetField(message.Get(), static_cast<FieldID>(55), value.Get()), S_OK);
    const Bstr big(u"big");
    EXPECT_EQ(codec_->SetField(message.Get(), static_cast<FieldID>(30001), big.Get()),
              E_INVALIDARG);
    EXPECT_THAT(FieldsOf(message.Get()),
                ElementsAre(std::pair{11, std::string("A")}, std::pair{55, std::string("S")}));
    EXPECT_THAT(config_->Descriptions(), ElementsAre(u"ISMessage::SetField(big) error."));
}

} // namespace
} // namespace mvr::fix::testing
