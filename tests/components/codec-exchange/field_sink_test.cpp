// The field sink Parse collects into: what converters read back from it must be what
// they would read from the message object, and handing it over must leave the message
// as setting each field on it directly would.
#include "codec_fixture.h"
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/field_sink.h"
#include "components/codec-exchange/layout_engine.h"
#include "interfaces/message_kinds.h"

namespace mvr::xc::testing {
namespace {

std::string ValueOf(const MessageFields& fields, FieldID id) {
    std::u16string value;
    return fields.Get(id, value) == S_OK ? A(value) : "<absent>";
}

// The same operations on a real message and on a sink, then compared.
struct Step {
    enum { kSet, kClear } what;
    FieldID id;
    std::string_view value;
};

// An id the message takes that has no name: the sink keeps no slot for it.
constexpr auto kUnnamed = static_cast<FieldID>(29999);

constexpr Step kSteps[] = {
    {Step::kSet, Account, "A1"},    {Step::kSet, Text, "first"},  {Step::kSet, Account, "A2"},
    {Step::kClear, Account, ""},    {Step::kSet, Price, "1.5"},   {Step::kClear, Symbol, ""},
    {Step::kSet, Text, "second"},   {Step::kClear, Text, ""},     {Step::kSet, Text, "third"},
    {Step::kSet, Account, "A3\0x"}, {Step::kSet, Symbol, "S"},    {Step::kClear, Price, ""},
    {Step::kSet, kUnnamed, "u1"},   {Step::kSet, Text, "fourth"}, {Step::kSet, kUnnamed, "u2"},
    {Step::kClear, kUnnamed, ""},   {Step::kSet, kUnnamed, "u3"},
};

void Apply(const MessageFields& fields, const Step& step) {
    if (step.what == Step::kSet)
        EXPECT_EQ(fields.Set(step.id, U(step.value)), S_OK);
    else
        EXPECT_EQ(fields.Clear(step.id), S_OK);
}

class FieldSinkTest : public MessageFixture {
protected:
    Reporter Reports() { return Reporter(ComPtr<IConfigAndReport>(config_.Get()), u"Orders"); }
};

TEST_F(FieldSinkTest, ReadsBackAsTheMessageObjectDoesAfterEachStep) {
    Consumed direct = Build({});
    FieldSink sink;
    sink.Reset(kinds::EXECUTION_REPORT);
    const MessageFields collected(sink);
    for (const Step& step : kSteps) {
        Apply(direct.Fields(), step);
        Apply(collected, step);
        for (const FieldID id : {Account, Text, Price, Symbol, kUnnamed}) {
            EXPECT_EQ(ValueOf(collected, id), ValueOf(direct.Fields(), id))
                << "field " << id << " after step on " << step.id;
            LONG at_direct = -1;
            LONG at_sink = -1;
            std::u16string ignored;
            EXPECT_EQ(collected.Find(id, at_sink, ignored),
                      direct.Fields().Find(id, at_direct, ignored));
            EXPECT_EQ(at_sink, at_direct);
        }
        EXPECT_EQ(Slots(collected), Slots(direct.Fields()));
    }
}

TEST_F(FieldSinkTest, HandingOverLeavesTheSlotsOfDirectSets) {
    Consumed direct = Build({});
    FieldSink sink;
    sink.Reset(kinds::EXECUTION_REPORT);
    for (const Step& step : kSteps) {
        Apply(direct.Fields(), step);
        Apply(MessageFields(sink), step);
    }
    Consumed handed = Build({});
    ASSERT_EQ(HandOver(sink, handed.Get(), Reports()), S_OK);
    EXPECT_EQ(Slots(handed.Fields()), Slots(direct.Fields()));
    for (const FieldID id : {Account, Text, Price, Symbol})
        EXPECT_EQ(handed.Value(id), direct.Value(id)) << "field " << id;
}

TEST_F(FieldSinkTest, NamesGoWithTheirFieldsAndBulkRunsKeepTheOrder) {
    FieldSink sink;
    sink.Reset(kinds::EXECUTION_REPORT);
    const MessageFields fields(sink);
    ASSERT_EQ(fields.SetView(Account, u"ACC", u"CSDAccountId"), S_OK);
    for (int i = 0; i < 70; ++i) // more than one bulk block
        ASSERT_EQ(fields.Set(PartyID, U(std::to_string(i)), {}, kGroupPosition), S_OK);
    ASSERT_EQ(fields.SetView(Text, u"note", u"OrderNote"), S_OK);
    Consumed message = Build({});
    ASSERT_EQ(HandOver(sink, message.Get(), Reports()), S_OK);
    const auto slots = Slots(message.Fields());
    ASSERT_EQ(slots.size(), 72u);
    EXPECT_EQ(slots[1], std::to_string(PartyID) + "=0");
    EXPECT_EQ(slots[70], std::to_string(PartyID) + "=69");
    for (const auto& [id, name] : {std::pair{Account, "CSDAccountId"}, {Text, "OrderNote"}}) {
        Bstr got;
        Variant value;
        ASSERT_EQ(message->GetFieldByID(id, got.Put(), nullptr, nullptr, nullptr, &value), S_OK);
        EXPECT_EQ(A(got.View()), name);
    }
}

TEST_F(FieldSinkTest, CopiedValuesOutliveTheGrowthOfItsStorage) {
    FieldSink sink;
    for (int round = 0; round < 2; ++round) { // the second reuses what the first grew
        sink.Reset(kinds::EXECUTION_REPORT);
        const MessageFields fields(sink);
        for (int i = 0; i < 300; ++i) {
            const std::u16string value(static_cast<std::size_t>(1 + i * 7 % 900),
                                       static_cast<char16_t>(u'a' + i % 26));
            ASSERT_EQ(fields.Set(static_cast<FieldID>(1 + i), value), S_OK);
        }
        for (int i = 0; i < 300; ++i) {
            const std::string expected(static_cast<std::size_t>(1 + i * 7 % 900),
                                       static_cast<char>('a' + i % 26));
            ASSERT_EQ(ValueOf(fields, static_cast<FieldID>(1 + i)), expected) << "field " << i;
        }
    }
}

TEST_F(FieldSinkTest, ReadsFallBackToTheMessageBelow) {
    Consumed below = Build({{Account, "BELOW"}, {Text, "old"}});
    FieldSink sink;
    sink.Reset(kinds::EXECUTION_REPORT, below.Fields().Count());
    const MessageFields fields(sink, below.Get());
    ASSERT_EQ(fields.Set(Text, u"new"), S_OK);
    EXPECT_EQ(ValueOf(fields, Account), "BELOW");
    EXPECT_EQ(ValueOf(fields, Text), "new");
    EXPECT_EQ(Slots(fields), (std::vector<std::string>{std::to_string(Account) + "=BELOW",
                                                       std::to_string(Text) + "=old",
                                                       std::to_string(Text) + "=new"}));
    MessageType type{};
    ASSERT_EQ(fields.Type(type), S_OK);
    EXPECT_EQ(type, kinds::EXECUTION_REPORT);
}

TEST_F(FieldSinkTest, IdsTheMessageRefusesAreRefusedAtOnce) {
    FieldSink sink;
    sink.Reset(kinds::EXECUTION_REPORT);
    const MessageFields fields(sink);
    EXPECT_EQ(fields.Set(static_cast<FieldID>(-3), u"x"), E_INVALIDARG);
    EXPECT_EQ(fields.SetView(static_cast<FieldID>(30001), u"x", u"Name"), E_INVALIDARG);
    EXPECT_TRUE(sink.Fields().empty());
}

// Copies the note, as read, to Symbol: what a converter reads shows in the sink.
HRESULT CopyNote(ParseCall& call) {
    std::u16string buffer;
    std::u16string_view note;
    if (call.message.View(Text, buffer, note) != S_OK)
        return E_FAIL;
    return call.message.SetView(Symbol, note, {});
}

// clang-format off
constexpr std::array<FieldLayout, 3> kNoteLayout{{
    {0, 2, ZarixMsgType, u"MessageType", u"XX"},
    {2, 4, Text,         u"Note",        u" "},
    {6, 0, EndOfFields,  u"EndOfFields", u"",  Converter{CopyNote, nullptr}},
}};
// clang-format on

// A field holding a NUL is read up to it while the text is parsed, and after it, as the
// message object keeps it.
TEST_F(FieldSinkTest, ParsedFieldsAreReadUpToANul) {
    struct C {
        std::u16string_view text;
        std::string_view read;
    };
    const C cases[] = {{u"XXab1c", "ab1c"}, {std::u16string_view(u"XXab\0c", 6), "ab"}};
    for (const C& c : cases) {
        FieldSink sink;
        sink.Reset(kinds::EXECUTION_REPORT);
        const MessageFields fields(sink);
        ASSERT_EQ(ParseMessage(kNoteLayout, fields, c.text, Reports()), S_OK);
        EXPECT_EQ(ValueOf(fields, Text), c.read);
        const SinkField* symbol = sink.Latest(Symbol);
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(A(symbol->value), c.read);
    }
}

} // namespace
} // namespace mvr::xc::testing
