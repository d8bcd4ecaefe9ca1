// Parsing the exchange's order reports, a TB (order accepted) and a TC (order
// cancelled), per message, against the floor: the same text cut at the layout's
// positions into views, with no conversion. Two figures each: the text core (choosing the
// layout and walking it with its converters into a reused field sink, no message object)
// and the whole Parse of the codec created by class id (a Parcel message made, filled,
// then ended and released).
#include "components/codec-exchange/field_sink.h"
#include "components/codec-exchange/layout_engine.h"
#include "components/codec-exchange/message_choice.h"
#include "components/codec-exchange/text_view.h"

#include "bench/codec-exchange/codec_session.h"
#include "bench/common/ratio_report.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using mvr::bench::End;
using mvr::bench::TheCodec;

// Blanks of `length` with values put at their positions.
std::u16string Text(std::string_view code, std::size_t length,
                    std::initializer_list<std::pair<std::size_t, std::string_view>> values) {
    // Every position starts as a blank, so any field not listed below reads as spaces in the
    // fixed-width text.
    std::u16string text(length, u' ');
    // The two-character code takes positions 0 and 1. Replacing exactly two characters keeps the
    // length unchanged, because both codes passed here are two long.
    text.replace(0, 2, std::u16string(code.begin(), code.end()));
    for (const auto& [at, value] : values) {
        // Characters past `length` are dropped rather than growing the text. The last values fit
        // exactly: 307 plus 20 characters ends at 327 in kTB, and 197 plus 20 ends at 217 in kTC.
        // Each narrow character is widened one to one.
        for (std::size_t i = 0; i < value.size() && at + i < length; ++i)
            text[at + i] = static_cast<char16_t>(value[i]);
    }
    return text;
}

// Built once at start-up, so no loop pays for it. Core checks before timing that it parses into at
// least 20 fields.
const std::u16string kTB = Text("TB", 327,
                                {{7, "M001"},
                                 {11, "TRD01"},
                                 {16, "000042"},
                                 {22, "XATH"},
                                 {26, "N"},
                                 {27, "M"},
                                 {28, "B"},
                                 {29, "ACC1"},
                                 {41, "N"},
                                 {42, "N"},
                                 {43, "ALPHA"},
                                 {58, "8"},
                                 {59, "EUR"},
                                 {62, "000125000"},
                                 {71, "000000001500"},
                                 {83, "000000001500"},
                                 {95, "000000000000"},
                                 {107, "000000001500"},
                                 {119, "000000000"},
                                 {140, "DNL"},
                                 {175, "ORD-0001"},
                                 {191, "first order"},
                                 {223, "0000000199991231"},
                                 {239, "O "},
                                 {261, "0"},
                                 {262, "0000012345"},
                                 {272, "N"},
                                 {273, "0000000000"},
                                 {283, "X"},
                                 {284, "0000000000"},
                                 {294, "X"},
                                 {295, "0000000000"},
                                 {305, "1"},
                                 {306, "1"},
                                 {307, "20260315093000123456"}});

const std::u16string kTC = Text("TC", 217,
                                {{7, "M001"},
                                 {11, "TRD01"},
                                 {16, "000042"},
                                 {22, "XATH"},
                                 {26, "M"},
                                 {27, "ORD-0001"},
                                 {43, "ORD-0002"},
                                 {59, "ACC1"},
                                 {71, "ALPHA"},
                                 {86, "8"},
                                 {87, "EUR"},
                                 {90, "0000000199991231"},
                                 {114, "000000000000"},
                                 {126, "000125000"},
                                 {135, "X "},
                                 {137, "M"},
                                 {139, "C"},
                                 {197, "20260315093000123456"}});

// The text core: the layout chosen and walked into a field sink that is reused from
// text to text, as a codec's own sink would be.
bool ParseCore(std::u16string_view text, mvr::xc::FieldSink& sink) {
    using namespace mvr::xc;
    // Built on first call and shared by every later call, so their construction stays out of the
    // timed loop.
    static const ExportFilter exports;
    static const Reporter reports;
    // Chooses the layout and message type from the text. An empty result means no layout fits, and
    // the parse counts as failed.
    const auto choice = ChooseParse(text, exports, false);
    if (!choice)
        return false;
    // Reset to the chosen type before every parse, since Core passes the same sink on each
    // iteration.
    sink.Reset(choice->type);
    // Counts as parsed only when ParseMessage returns exactly S_OK. The plan comes from the chosen
    // layout, and the fields reach the sink through MessageFields.
    return ParseMessage(ParsePlanOf(choice->layout), MessageFields(sink), text, reports) == S_OK;
}

void Core(benchmark::State& state, const std::u16string& text) {
    mvr::xc::FieldSink sink;
    // Checked once, untimed: a failure, or fewer than 20 fields in the sink, skips the benchmark,
    // so a parse that does too little is never reported as fast.
    if (!ParseCore(text, sink) || sink.Fields().size() < 20) {
        state.SkipWithError("the text core did not parse the text");
        return;
    }
    for (auto _ : state) {
        // ClobberMemory makes the sink's writes observable, so the parse cannot be dropped from
        // the loop.
        benchmark::DoNotOptimize(ParseCore(text, sink));
        benchmark::ClobberMemory();
    }
}

void Full(benchmark::State& state, const std::u16string& text) {
    // Built once outside the loop. Each iteration times Parse making and filling a message, plus
    // End terminating and releasing it.
    const mvr::Bstr bstr(text);
    IProtocol* codec = TheCodec().Get();
    for (auto _ : state) {
        ISMessage* message = nullptr;
        // On failure the loop stops before End, so End only runs on a message that Parse returned
        // with S_OK.
        if (codec->Parse(bstr.Get(), SERVER_SIDE, &message) != S_OK) {
            state.SkipWithError("Parse failed");
            break;
        }
        benchmark::DoNotOptimize(message);
        End(message);
    }
}

// The floor: each record's characters as a view, by the same layout, nothing converted.
void Floor(benchmark::State& state, const std::u16string& text) {
    const auto choice = mvr::xc::ChooseParse(text, {}, false);
    const mvr::xc::MessageLayout layout = mvr::xc::LayoutOf(choice->layout);
    // Fixed room for 64 views, so the timed loop allocates nothing. A longer layout is refused
    // before timing.
    std::array<std::u16string_view, 64> views{};
    if (layout.size() > views.size()) {
        state.SkipWithError("layout longer than the floor's room");
        return;
    }
    for (auto _ : state) {
        std::u16string_view rest = text;
        std::size_t n = 0;
        for (const auto& record : layout) {
            // Records of zero or negative width take no characters and get no view.
            if (record.width <= 0)
                continue;
            views[n++] = mvr::xc::Field(rest, record.width);
            // Clamped so that remove_prefix never goes past the end. For example, with 5
            // characters left and a width of 12, all 5 are removed and rest becomes empty.
            rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(record.width)));
        }
        benchmark::DoNotOptimize(views.data());
        benchmark::ClobberMemory();
    }
}

// Each wrapper binds one text to a helper, so the registered names are the plain function names
// that kRatios refers to.
void CoreTB(benchmark::State& state) {
    Core(state, kTB);
}
void FullTB(benchmark::State& state) {
    Full(state, kTB);
}
void FloorTB(benchmark::State& state) {
    Floor(state, kTB);
}
void CoreTC(benchmark::State& state) {
    Core(state, kTC);
}
void FullTC(benchmark::State& state) {
    Full(state, kTC);
}
void FloorTC(benchmark::State& state) {
    Floor(state, kTC);
}

BENCHMARK(CoreTB);
BENCHMARK(FullTB);
BENCHMARK(FloorTB);
BENCHMARK(CoreTC);
BENCHMARK(FullTC);
BENCHMARK(FloorTC);

// The names must match registered names exactly. A pair whose figure is missing or errored, or
// whose reference time is zero, prints no ratio.
constexpr mvr::bench::RatioPair kRatios[] = {
    {"CoreTB", "FloorTB"},
    {"FullTB", "FloorTB"},
    {"CoreTC", "FloorTC"},
    {"FullTC", "FloorTC"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
