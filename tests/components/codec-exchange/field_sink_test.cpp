// The field sink Parse collects into: what converters read back from it must be what
// they would read from the message object, and handing it over must leave the message
// as setting each field on it directly would.
#include "codec_fixture.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/field_sink.h"
#include "components/codec-exchange/layout_engine.h"
#include "interfaces/message_kinds.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// A sink reused from text to text against a plain list searched from its end: whatever
// the earlier texts left where the sink looks an id up (a field of another id at that place,
// or a place past the fields), an id leads only to a field of the text being read.
TEST_F(FieldSinkTest, AReusedSinkFindsOnlyTheFieldsOfItsText) {
    constexpr FieldID kIds[] = {Account, Text, Price, Symbol, Side, kUnnamed};
    struct Kept {
        FieldID id;
        std::u16string value;
        bool cleared = false;
    };
    std::minstd_rand random(20261215);
    FieldSink sink;
    for (int text = 0; text < 400; ++text) {
        sink.Reset(kinds::EXECUTION_REPORT);
        const MessageFields fields(sink);
        std::vector<Kept> expected;
        const int steps = static_cast<int>(random() % 12);
        for (int step = 0; step < steps; ++step) {
            const FieldID id = kIds[random() % std::size(kIds)];
            if (random() % 4 == 0) {
                ASSERT_EQ(fields.Clear(id), S_OK);
                for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
                    if (it->id == id) {
                        it->cleared = true;
                        break;
                    }
                }
                continue;
            }
            const std::u16string value = U(std::to_string(text) + "." + std::to_string(step));
            ASSERT_EQ(fields.Set(id, value), S_OK);
            expected.push_back({id, value});
        }
        for (const FieldID id : kIds) {
            const auto last = std::find_if(expected.rbegin(), expected.rend(),
                                           [&](const Kept& kept) { return kept.id == id; });
            const SinkField* found = sink.Latest(id);
            if (last == expected.rend()) {
                EXPECT_EQ(found, nullptr) << "text " << text << ", field " << id;
                continue;
            }
            ASSERT_NE(found, nullptr) << "text " << text << ", field " << id;
            EXPECT_EQ(A(found->value), A(last->value)) << "text " << text;
            EXPECT_EQ(found->cleared, last->cleared) << "text " << text;
        }
    }
}

// Converters write their values straight where the sink keeps copies: values written so,
// between copies and across the sink's chunks, keep what was written, and the next text
// reuses the room.
TEST_F(FieldSinkTest, ValuesWrittenInPlaceStayAsWritten) {
    FieldSink sink;
    for (int round = 0; round < 2; ++round) {
        sink.Reset(kinds::EXECUTION_REPORT);
        const MessageFields fields(sink);
        std::vector<std::pair<std::u16string_view, std::string>> given;
        for (int i = 0; i < 400; ++i) {
            const std::string digits = std::to_string(100'000 + i * 7);
            const std::u16string field = U(std::string(12 - digits.size(), '0') + digits);
            std::u16string scratch;
            int width = 12;
            ParseCall call{OrderQty, u"Volume", field, scratch, width, fields};
            ASSERT_EQ(Volume_FC.parse(call), S_OK);
            ASSERT_TRUE(call.lasting.has_value()) << "kept in the sink, not the scratch text";
            given.emplace_back(*call.lasting, digits + ".000000");
            // A copy kept in between, of a size that moves to the next chunk now and then.
            ASSERT_EQ(fields.Set(Text, std::u16string(static_cast<std::size_t>(i % 37), u'x')),
                      S_OK);
        }
        for (const auto& [value, expected] : given)
            ASSERT_EQ(A(value), expected);
    }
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
