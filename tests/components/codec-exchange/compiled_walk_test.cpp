// A layout's compiled walk against the table-driven walk of the same layout: over the same
// text both must collect the same fields (ids, names, values, in order) and give the same
// result, whatever the text does: too short, a converter that moves the width, a value the
// message cannot take, a converter that fails.
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/compiled_walk.h"
#include "components/codec-exchange/layout_engine.h"
#include "components/codec-exchange/layouts.h"
#include "converter_harness.h"

#include <random>
#include <sstream>

namespace mvr::xc::testing {
namespace {

// Two characters wider when its text starts with '+', as a field of variable length is.
HRESULT GrowsOnPlus(ParseCall& call) {
    if (CharAt(call.input, 0) == u'+')
        call.width += 2;
    call.scratch.assign(Field(call.input, call.width));
    return S_OK;
}
HRESULT FailsOnBang(ParseCall& call) {
    if (CharAt(call.input, 0) == u'!')
        return E_INVALIDARG;
    return SetLasting(call, Field(call.input, call.width));
}
// Sets another field from its characters and keeps none of its own.
HRESULT SetsSymbol(ParseCall& call) {
    return call.message.Set(Symbol, Field(call.input, call.width));
}
HRESULT EndsWithCount(ParseCall& call) {
    return call.message.Set(NoPartyIDs, u"1");
}

constexpr auto kNotTaken = static_cast<FieldID>(ZarixNotUsedTagId + 1);

// clang-format off
constexpr std::array<FieldLayout, 11> kMixed{{
    {0,  2,  ZarixMsgType,      u"MessageType", u"XX"},
    {2,  3,  ZarixNotUsedTagId, u"Three",       u"000", Converter{FailsOnBang, nullptr}},
    {5,  1,  ZarixNotUsedTagId, u"One",         u" "},
    {6,  4,  Text,              u"Note",        u" "},
    {-1, -1, Account,           u"Skipped",     u"SKIP"},
    {10, 3,  SecurityExchange,  u"Grows",       u" ",   Converter{GrowsOnPlus, nullptr}},
    {13, 2,  Symbol,            u"Other",       u" ",   Converter{SetsSymbol, nullptr}},
    {15, 2,  kNotTaken,         u"NotTaken",    u" "},
    {17, 1,  Side,              u"Copied",      u" ",   Copying()},
    {18, 4,  Account,           u"Last",        u" "},
    {22, 0,  EndOfFields,       u"EndOfFields", u"",    Converter{EndsWithCount, nullptr}},
}};
// clang-format on
static_assert(layout_check::WellFormed(kMixed, 22));
static_assert(layout_check::Consecutive(kMixed));

// What a walk gave: its result and the fields it collected, one line each.
std::string Walked(const ParsePlan& plan, std::u16string_view text) {
    FieldSink sink;
    sink.Reset(APPLICATION_MESSAGE_TYPE);
    const HRESULT hr = ParseMessage(plan, MessageFields(sink), text, Reporter());
    std::ostringstream out;
    out << "hr " << std::hex << hr << std::dec << "\n";
    for (const SinkField& field : sink.Fields())
        out << field.id << " " << A(field.name) << "=" << A(field.value)
            << (field.cleared ? " (cleared)" : "") << "\n";
    return out.str();
}

std::size_t FixedLength(MessageLayout layout) {
    std::size_t length = 0;
    for (const FieldLayout& record : layout) {
        if (record.id == EndOfFields)
            break;
        length += record.width > 0 ? static_cast<std::size_t>(record.width) : 0;
    }
    return length;
}

// A text of `length` characters after `code`, drawn from `alphabet`.
std::u16string RandomText(std::u16string_view code, std::size_t length,
                          std::u16string_view alphabet, std::minstd_rand& random) {
    std::u16string text(code.substr(0, length));
    while (text.size() < length)
        text += alphabet[random() % alphabet.size()];
    return text;
}

TEST(CompiledWalk, MatchesTheTableDrivenWalkOverEveryTurnOfASmallLayout) {
    const ParsePlan compiled(kMixed, Compiled<kMixed>);
    const ParsePlan table(kMixed);
    std::minstd_rand random(1214);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t length = random() % 30;
        const std::u16string text = RandomText(u"XX", length, u"  01AX+!", random);
        ASSERT_EQ(Walked(compiled, text), Walked(table, text)) << "text '" << A(text) << "'";
    }
}

TEST(CompiledWalk, MatchesTheTableDrivenWalkForEveryLayoutReadByParse) {
    std::minstd_rand random(20261214);
    for (int at = static_cast<int>(LayoutId::TB); at <= static_cast<int>(LayoutId::SR); ++at) {
        const auto id = static_cast<LayoutId>(at);
        const MessageLayout layout = LayoutOf(id);
        ASSERT_FALSE(layout.empty()) << "layout " << at;
        ASSERT_NE(CompiledWalkOf(id), nullptr) << "layout " << at;
        const ParsePlan compiled(layout, CompiledWalkOf(id));
        const ParsePlan table(layout);
        const std::u16string_view code = layout[0].default_text;
        const std::size_t fixed = FixedLength(layout);
        for (int round = 0; round < 300; ++round) {
            // Mostly digits and blanks, so that the converters get far; now and then
            // longer than the layout, or shorter.
            const std::size_t length = fixed + random() % 40 - (round % 10 == 0 ? fixed / 2 : 0);
            const std::u16string text =
                RandomText(code, length, u"0000000123456789        ABCMNOXY-", random);
            ASSERT_EQ(Walked(compiled, text), Walked(table, text))
                << "layout " << A(code) << " text '" << A(text) << "'";
        }
    }
}

// The compiled walk reads prices, quantities, accounts and times without the converter's call
// where their characters allow: over every layout read by Parse, each such record is given
// digit runs, signs, blanks and stray characters in turn, with quantities read both ways,
// and must collect what the converter does.
TEST(CompiledWalk, ReadsTheRecordsItTakesInLineAsTheirConvertersDo) {
    struct Flag {
        bool saved = ProcessFlags().volume_as_int.load();
        ~Flag() { ProcessFlags().volume_as_int = saved; }
    } restore;
    // Right-aligned, as the records take their last characters.
    constexpr std::u16string_view kCases[] = {
        u"000000000000000",
        u"000000000000001",
        u"123456789012345",
        u"000000120000000",
        u"-00000012345678",
        u"-00000000000000",
        u"               ",
        u"   12          ",
        u"0000 0000000000",
        u"00000X000000000",
        u"12345678901234-",
        u"+00000000000001",
        u"-              ",
        std::u16string_view(u"0000000"
                            u"\0"
                            u"0000000",
                            15),
        u"999999999999999",
        u"000000000:00000",
        u"ACC1           ",
        u"      ACC1     ",
        u"   \tACC1\t\t\t\t\t\t\t",
        u"              \t",
    };
    constexpr std::u16string_view kTimes[] = {
        u"20260315093000123456",  u"20260301003000000000",  u"20261315253000123456",
        u" 0260315093000123456",  u"20260315093000123   ",  u"                    ",
        u"2026031509300012345\t", u"\t                   ",
    };
    std::minstd_rand random(4510);
    for (const bool as_int : {false, true}) {
        ProcessFlags().volume_as_int = as_int;
        for (int at = static_cast<int>(LayoutId::TB); at <= static_cast<int>(LayoutId::SR); ++at) {
            const auto id = static_cast<LayoutId>(at);
            const MessageLayout layout = LayoutOf(id);
            const ParsePlan compiled(layout, CompiledWalkOf(id));
            const ParsePlan table(layout);
            const std::u16string_view code = layout[0].default_text;
            for (std::size_t round = 0; round < std::size(kCases); ++round) {
                std::u16string text =
                    RandomText(code, FixedLength(layout), u"0123456789  ABCMNOXY", random);
                for (const FieldLayout& record : layout) {
                    const ParseFn parse = record.convert.slots[0].parse;
                    if (record.width <= 0 ||
                        (parse != conv::ParsePrice && parse != conv::ParseVolume &&
                         parse != conv::ParseUnlessBlank && parse != conv::ParseTimestamp))
                        continue;
                    // Each record a case of its own, all of them in turn over the rounds.
                    const std::size_t turn = round + static_cast<std::size_t>(record.position);
                    const std::u16string_view value = parse == conv::ParseTimestamp
                                                          ? kTimes[turn % std::size(kTimes)]
                                                          : kCases[turn % std::size(kCases)];
                    const auto width = static_cast<std::size_t>(record.width);
                    ASSERT_LE(width, value.size()) << "record " << A(record.name);
                    text.replace(static_cast<std::size_t>(record.position), width,
                                 value.substr(value.size() - width));
                }
                ASSERT_EQ(Walked(compiled, text), Walked(table, text))
                    << "layout " << A(code) << " as_int " << as_int << " text '" << A(text) << "'";
            }
        }
    }
}

} // namespace
} // namespace mvr::xc::testing
