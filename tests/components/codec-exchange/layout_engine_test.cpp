// The layout engine over a small layout of the test's own, with real message objects.
#include "components/codec-exchange/layout_engine.h"
#include "converter_harness.h"

namespace mvr::xc::testing {
namespace {

// Writes nothing, sets nothing: the record must then store nothing.
HRESULT Silent(ParseCall&) {
    return S_OK;
}
// A parsing slot that fails: a chain stops at it and returns its E_FAIL, as the chain runs below
// show.
HRESULT Refuse(ParseCall&) {
    return E_FAIL;
}
// A formatting slot that fails, so FormatMessage must hand its E_INVALIDARG back unchanged.
HRESULT RefuseFormat(FormatCall&) {
    return E_INVALIDARG;
}
// Appends its mark to the record's text, so that the order the slots ran in shows.
HRESULT MarkA(ParseCall& call) {
    call.scratch += u'a';
    return S_OK;
}
HRESULT MarkB(ParseCall& call) {
    call.scratch += u'b';
    // S_FALSE is a success other than S_OK. A chain goes on past it and returns the code of the
    // last slot it ran, so A then B gives S_FALSE, while B then A gives S_OK.
    return S_FALSE;
}
// A formatting slot that adds no characters, so a chain can hold a formatter without changing the
// text.
HRESULT WriteNothing(FormatCall&) {
    return S_OK;
}

// Chains and what they are known to do, worked out when the layout is compiled.
constexpr ConverterChain kOnlyParses{Converter{MarkA, nullptr}};
constexpr ConverterChain kOnlyFormats{Converter{nullptr, WriteNothing}};
constexpr ConverterChain kBoth{Converter{MarkA, WriteNothing}};
constexpr ConverterChain kSecondParses{Converter{nullptr, WriteNothing}, Converter{MarkB, nullptr}};
// A chain parses or formats when any of its slots has that function. kSecondParses shows that a
// parser in a later slot counts.
static_assert(!ConverterChain{}.Parses() && !ConverterChain{}.Formats());
static_assert(kOnlyParses.Parses() && !kOnlyParses.Formats());
static_assert(!kOnlyFormats.Parses() && kOnlyFormats.Formats());
static_assert(kBoth.Parses() && kBoth.Formats());
static_assert(kSecondParses.Parses() && kSecondParses.Formats());

// One chain run on the same two-character input, with the HRESULT and the marks it must give.
struct ChainRun {
    ConverterChain chain;
    HRESULT expected;
    std::string_view text; // the marks, in the order the slots ran
};

// When parsing, a slot with only a formatter is passed over (kSecondParses gives "b"). A failing
// slot stops the slots after it (E_FAIL with only "a"). A slot with neither function ends the
// chain before MarkA can run.
const ChainRun kChainRuns[] = {
    {kOnlyParses, S_OK, "a"},
    {kOnlyFormats, S_OK, ""},
    {kSecondParses, S_FALSE, "b"},
    {ConverterChain{Converter{MarkA, nullptr}, Converter{MarkB, nullptr}}, S_FALSE, "ab"},
    {ConverterChain{Converter{MarkB, nullptr}, Converter{MarkA, nullptr}}, S_OK, "ba"},
    {ConverterChain{Converter{MarkA, nullptr}, Converter{Refuse, nullptr},
                    Converter{MarkB, nullptr}},
     E_FAIL, "a"},
    {ConverterChain{Converter{}, Converter{MarkA, nullptr}}, S_OK, ""}, // an empty slot ends it
};

// clang-format off
constexpr std::array<FieldLayout, 8> kSample{{
    {0,  2,  ZarixMsgType,      u"MessageType", u"XX"},
    {2,  3,  ZarixNotUsedTagId, u"Three",       u"000"},
    {5,  1,  ZarixNotUsedTagId, u"One",         u" "},
    {6,  16, Text,              u"Note",        u" "},
    {-1, -1, Account,           u"Skipped",     u"SKIP"},
    {22, 4,  SecurityExchange,  u"VenueId",     u"VQLM"},
    {26, 2,  Symbol,            u"Quiet",       u"QQ",  Converter{Silent, nullptr}},
    {28, 0,  EndOfFields,       u"EndOfFields", u""},
}};
// clang-format on
static_assert(layout_check::WellFormed(kSample, 28));
// The offsets follow from the widths: 0+2=2, 2+3=5, 5+1=6 and 6+16=22, then, leaving the -1 record
// aside, 22+4=26 and 26+2=28, the offset of EndOfFields.
static_assert(layout_check::Consecutive(kSample));

class LayoutEngine : public ConverterFixture {
protected:
    // A new Reporter is made on each call and files under u"Orders" into config_, which Reported
    // reads, so reports pile up across calls within one test.
    Reporter Reports() { return Reporter(ComPtr<IConfigAndReport>(config_.Get()), u"Orders"); }

    // Parses into an empty message and checks the HRESULT without stopping the test. It then
    // returns every field the message holds, in stored order.
    Fields ParseSample(std::string_view text, HRESULT expected = S_OK) {
        Consumed message = Build({});
        EXPECT_EQ(ParseMessage(kSample, message.Fields(), U(text), Reports()), expected);
        return FieldsOf(message.Get());
    }

    // The text is returned even when formatting fails, so tests read the first or the second
    // member as they need. cap bounds the TextWriter.
    std::pair<HRESULT, std::string> FormatSample(const Fields& fields,
                                                 MessageLayout layout = kSample,
                                                 const DefaultValues& defaults = {},
                                                 std::size_t cap = kMaxFormattedLength) {
        Consumed message = Build(fields);
        TextWriter out(cap);
        const HRESULT hr = FormatMessage(layout, message.Fields(), defaults, Reports(), out);
        return {hr, A(out.Text())};
    }

    // Turns each report into "function: description", in the order the reports were filed.
    std::vector<std::string> Reported() const {
        std::vector<std::string> out;
        for (const auto& r : config_->Reports())
            out.push_back(A(r.function) + ": " + A(r.description));
        return out;
    }
};

TEST_F(LayoutEngine, ChainsRunTheirParsingSlotsInTurnUntilOneFails) {
    for (std::size_t i = 0; i < std::size(kChainRuns); ++i) {
        const ChainRun& run = kChainRuns[i];
        Consumed message = Build({});
        // got.text holds only the marks and never "XY", so the scratch a chain appends to starts
        // empty.
        const Converted got = ParseWith(run.chain, "XY", 2, message.Fields());
        EXPECT_EQ(got.hr, run.expected) << "chain " << i;
        EXPECT_EQ(got.text, run.text) << "chain " << i;
    }
}

TEST_F(LayoutEngine, ParseTrimsWideFieldsAndKeepsOneCharacterFields) {
    // Three is " 5 " at offset 2 and trims to "5". The blank at 5 stays as the one-character One.
    // "Note here" plus seven blanks at 6 trims to "Note here". "qq" at 26 is dropped because
    // Silent stores nothing.
    const std::string text = "XX 5  Note here       VQLMqq";
    EXPECT_EQ(ParseSample(text), (Fields{{ZarixMsgType, "XX"},
                                         {ZarixNotUsedTagId, "5"},
                                         {ZarixNotUsedTagId, " "},
                                         {Text, "Note here"},
                                         {SecurityExchange, "VQLM"},
                                         {ZarixOriginalMessage, text}}));
    // All-blank wide fields are not stored.
    const std::string blanks = "XX   X                    ";
    // In this text Three at 2 and the sixteen Note and four VenueId characters are all blank, and
    // the text stops at 26. Only the type, One's "X" and the original text remain.
    EXPECT_EQ(
        ParseSample(blanks),
        (Fields{{ZarixMsgType, "XX"}, {ZarixNotUsedTagId, "X"}, {ZarixOriginalMessage, blanks}}));
}

// Both records share ZarixNotUsedTagId. Reading the fields by position shows each value under its
// own record's name: "123" for Three and "A" for One.
TEST_F(LayoutEngine, FieldsWithTheSameIdKeepTheirOwnNames) {
    Consumed message = Build({});
    ASSERT_EQ(ParseMessage(kSample, message.Fields(), u"XX123A", Reports()), S_OK);
    LONG count = 0;
    message->get_Count(&count);
    std::vector<std::string> names;
    for (LONG pos = 0; pos < count; ++pos) {
        FieldID id{};
        Bstr name;
        FieldType type{};
        LONG length = 0;
        Variant value;
        if (message->GetFieldByPosition(pos, &id, name.Put(), &type, &length, &value) == S_OK &&
            id == ZarixNotUsedTagId)
            names.push_back(A(name.View()) + "=" + A(BstrView(value.bstrVal)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Three=123", "One=A"}));
}

TEST_F(LayoutEngine, ParseOfAShortTextGivesTheFieldsThatAreThere) {
    // "XX12" ends inside Three, which keeps the two characters that are there. The empty text
    // still records the original message.
    EXPECT_EQ(
        ParseSample("XX12"),
        (Fields{{ZarixMsgType, "XX"}, {ZarixNotUsedTagId, "12"}, {ZarixOriginalMessage, "XX12"}}));
    EXPECT_EQ(ParseSample(""), (Fields{{ZarixOriginalMessage, ""}}));
}

TEST_F(LayoutEngine, ParseReportsAFailingConverter) {
    constexpr std::array<FieldLayout, 2> kRefusing{{
        {0, 2, ZarixMsgType, u"MessageType", u"XX", Converter{Refuse, nullptr}},
        {2, 0, EndOfFields, u"EndOfFields", u""},
    }};
    constexpr std::array<FieldLayout, 2> kRefusingEnd{{
        {0, 2, ZarixMsgType, u"MessageType", u"XX"},
        {2, 0, EndOfFields, u"EndOfFields", u"", Converter{Refuse, nullptr}},
    }};
    Consumed message = Build({});
    // Both parses use one message. The refusing converter on the first record and the one on
    // EndOfFields each return E_FAIL and file one report that names their record.
    EXPECT_EQ(ParseMessage(kRefusing, message.Fields(), u"XX", Reports()), E_FAIL);
    EXPECT_EQ(ParseMessage(kRefusingEnd, message.Fields(), u"XX", Reports()), E_FAIL);
    EXPECT_EQ(Reported(), (std::vector<std::string>{
                              "ParseMessage: ISMessage::SetField(MessageType) error.",
                              "ParseMessage: ISMessage::GetValueByID(EndOfFields) error."}));
}

TEST_F(LayoutEngine, FormatPadsValuesAndTakesDefaultsInOrder) {
    // Three takes "777" from DefaultValues. One shares Three's id, so it takes the same default
    // cut to "7", which gives "7777". "abc" is padded with thirteen blanks to Note's sixteen
    // characters.
    const auto [hr, text] =
        FormatSample({{Text, "abc"}, {SecurityExchange, "XATH"}}, kSample,
                     DefaultValues{{SecurityExchange, u"ZZZZ"}, {ZarixNotUsedTagId, u"777"}});
    EXPECT_EQ(hr, S_OK);
    // The message's value, then DefaultValues, then the layout's default; a record that
    // is no part of the text writes nothing.
    EXPECT_EQ(text, "XX7777abc             XATHQQ");
    // A record whose converter only reads is written as a plain field.
    EXPECT_EQ(FormatSample({}).second, "XX000 " + std::string(16, ' ') + "VQLMQQ");
}

TEST_F(LayoutEngine, FormatLetsOnlyTheLastFieldGrowTheText) {
    const std::string long_note(20, 'n');
    // Note is not the last field, so twenty characters are cut to its sixteen. In kTail, Note is
    // the last field before EndOfFields, and "123456" runs two characters past its width of four.
    EXPECT_EQ(FormatSample({{Text, long_note}}).second, "XX000 " + std::string(16, 'n') + "VQLMQQ");
    constexpr std::array<FieldLayout, 3> kTail{{
        {0, 2, ZarixMsgType, u"MessageType", u"XX"},
        {2, 4, Text, u"Note", u" "},
        {6, 0, EndOfFields, u"EndOfFields", u""},
    }};
    EXPECT_EQ(FormatSample({{Text, "123456"}}, kTail).second, "XX123456");
}

TEST_F(LayoutEngine, FormatRefusesATextPastTheCap) {
    constexpr std::array<FieldLayout, 3> kTail{{
        {0, 2, ZarixMsgType, u"MessageType", u"XX"},
        {2, 4, Text, u"Note", u" "},
        {6, 0, EndOfFields, u"EndOfFields", u""},
    }};
    // The default cap refuses 40000 characters. With cap 8, a note of 8 makes a 10-character text
    // and is refused, while a note of 6 makes exactly 8 and passes, so a text may reach the cap
    // but not exceed it.
    EXPECT_EQ(FormatSample({{Text, std::string(40000, 'n')}}, kTail).first, E_INVALIDARG);
    EXPECT_EQ(FormatSample({{Text, "12345678"}}, kTail, {}, 8).first, E_INVALIDARG);
    EXPECT_EQ(FormatSample({{Text, "123456"}}, kTail, {}, 8).second, "XX123456");
    // Each of the two refusals files one report, and the accepted text files none.
    EXPECT_EQ(Reported(), (std::vector<std::string>{
                              "FormatMessage: The message is longer than 32768 characters.",
                              "FormatMessage: The message is longer than 32768 characters."}));
}

TEST_F(LayoutEngine, FormatReportsAFailingConverter) {
    constexpr std::array<FieldLayout, 3> kRefusing{{
        {0, 2, ZarixMsgType, u"MessageType", u"XX"},
        {2, 1, Text, u"Note", u" ", Converter{nullptr, RefuseFormat}},
        {3, 0, EndOfFields, u"EndOfFields", u""},
    }};
    // The converter's own E_INVALIDARG comes back as the result of the whole message.
    EXPECT_EQ(FormatSample({}, kRefusing).first, E_INVALIDARG);
    // Parse copies a record whose converter only writes.
    Consumed message = Build({});
    EXPECT_EQ(ParseMessage(kRefusing, message.Fields(), u"XXa", Reports()), S_OK);
    EXPECT_EQ(message.Value(Text), "a");
    // Only the format refusal filed a report; the parse of "XXa" added none.
    EXPECT_EQ(Reported(), (std::vector<std::string>{"FormatMessage(LPCONVERTF, NOT FOUND): "
                                                    "ISMessage::GetValueByID(Note) error."}));
}

} // namespace
} // namespace mvr::xc::testing
