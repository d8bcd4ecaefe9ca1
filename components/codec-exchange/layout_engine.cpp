/*
 * Parses fixed-width exchange text into message fields by a layout, and writes a message back as
 * fixed-width text. ParseMessage runs ParseFields, which runs the plan's compiled walk first and
 * then WalkSteps from the WalkPoint where it stopped. WalkSteps takes runs of plain steps through
 * CutStretch and each step with converters through ConvertStep, both ending in an append to the
 * sink. After the steps, the end record's converter runs once and the whole text is stored as
 * ZarixOriginalMessage. FormatMessage walks the layout's records in order, picking each one's
 * input from the message, the configured defaults or the record's own default text.
 */
#include "components/codec-exchange/layout_engine.h"

#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/text_view.h"
#include "components/codec-exchange/walk_state.h"

namespace mvr::xc {

namespace {

// Names given to Reporter::Error as the place of an error; kOriginalMessage is also the field name
// the whole text is stored under.
constexpr std::u16string_view kParseMessage = u"ParseMessage";
constexpr std::u16string_view kFormatMessage = u"FormatMessage";
constexpr std::u16string_view kOriginalMessage = u"ZarixOriginalMessage";

// Joins the three parts without separators; Quoted(u"ISMessage::SetField(", u"Price", u") error.")
// gives "ISMessage::SetField(Price) error.".
std::u16string Quoted(std::u16string_view before, std::u16string_view name,
                      std::u16string_view after) {
    std::u16string text(before);
    text += name;
    text += after;
    return text;
}

// FormatMessage stops at the first record with this id, so records after it are never written.
bool IsEnd(const FieldLayout& record) {
    return record.id == EndOfFields;
}

// Whenever the writer reports overflow, this one error replaces the converter's own HRESULT.
HRESULT Overflow(const Reporter& reports) {
    return reports.Error(E_INVALIDARG, kFormatMessage,
                         u"The message is longer than 32768 characters.");
}

// One plain step's piece of the text, kept as a view unless it trims to nothing. Inlined
// into the stretch's loop, so that the stretch's count stays in a register.
[[gnu::always_inline]] inline HRESULT KeepPiece(const ParseStep& step, std::u16string_view value,
                                                FieldSink::Stretch& out, const Reporter& reports) {
    // An empty value leaves the field absent and is not an error. This covers both a piece that
    // trims to nothing and one cut past the end of the text.
    if (step.trimmed)
        value = Trimmed(value);
    if (value.empty())
        return S_OK;
    // Only a non-empty value is refused for a step that takes no id; blanks in such a record pass
    // silently.
    if (!step.takes_id) [[unlikely]]
        return RefusedValue(E_INVALIDARG, step.id, step.name, value, reports);
    out.Append(step.id, step.slot, value, step.name);
    return S_OK;
}

// A stretch of plain steps, cut from `at` on. The text is checked once for the whole
// stretch; only a text that ends within it is cut piece by piece. A compiled step's width
// is never negative.
HRESULT CutStretch(std::span<const ParseStep> stretch, std::u16string_view text, std::size_t& at,
                   FieldSink& sink, const Reporter& reports) {
    // At most one Append per step, so the stretch's size bounds the entries added.
    FieldSink::Stretch out = sink.Appending(stretch.size());
    // The first step holds the width of the whole stretch. When it fits (at 10, stretch width 16,
    // text of 40: 26 <= 40), the pieces are cut by pointer with no further bounds checks.
    if (at + stretch.front().stretch_width <= text.size()) [[likely]] {
        const char16_t* piece = text.data() + at;
        for (const ParseStep& step : stretch) {
            const auto width = static_cast<std::size_t>(step.width);
            if (const HRESULT hr = KeepPiece(step, {piece, width}, out, reports); FAILED(hr))
                return hr;
            piece += width;
        }
        at += stretch.front().stretch_width;
        return S_OK;
    }
    // The text ends inside the stretch. substr clamps each piece to the text's end, and pieces
    // after the end are empty. For a text of 20 with at 18 and widths 4 and 4, the first piece has
    // 2 characters, the second none, and at ends at 26.
    for (const ParseStep& step : stretch) {
        const auto width = static_cast<std::size_t>(step.width);
        const std::u16string_view value =
            at < text.size() ? text.substr(at, width) : std::u16string_view();
        // `at` grows by the full width even past the text's end, so it stays where the layout puts
        // the next record.
        at += width;
        if (const HRESULT hr = KeepPiece(step, value, out, reports); FAILED(hr))
            return hr;
    }
    return S_OK;
}

// A step with converters, whose record starts at `at`: the converters leave the record's
// value in the scratch text or as a lasting view (and may set other fields and change the
// width); `at` moves past the record.
HRESULT ConvertStep(const ParseStep& step, std::size_t& at, WalkState& walk) {
    // The converter may change walk.width, for instance to take in a record that follows this one.
    walk.Begin(step.id, step.name, step.width, at);
    if (const HRESULT hr = KeepConverted(step, walk, step.convert->Parse(walk.call)); FAILED(hr))
        return hr;
    // A negative width counts as zero, so `at` never moves backwards.
    at += static_cast<std::size_t>(std::max(walk.width, 0));
    return S_OK;
}

// The table-driven walk, from step `next` whose record starts at `at`.
HRESULT WalkSteps(WalkState& walk, std::size_t next, std::size_t at) {
    const std::span<const ParseStep> steps = walk.plan.Steps();
    // Each plain step's stretch counts the plain steps of its run from there, so `next` jumps over
    // the whole run. The loop relies on that count being at least 1.
    while (next < steps.size()) {
        const ParseStep& step = steps[next];
        if (step.convert) {
            if (const HRESULT hr = ConvertStep(step, at, walk); FAILED(hr))
                return hr;
            ++next;
            continue;
        }
        if (const HRESULT hr = CutStretch(steps.subspan(next, step.stretch), walk.text, at,
                                          walk.sink, walk.reports);
            FAILED(hr))
            return hr;
        next += step.stretch;
    }
    return S_OK;
}

// The walk itself, over fields collected in a sink: the layout's compiled walk as far as
// it goes, the table-driven one for the rest.
HRESULT ParseFields(const ParsePlan& plan, const MessageFields& message, std::u16string_view text,
                    const Reporter& reports) {
    // Without a compiled walk, `from` keeps its default WalkPoint and the table-driven walk does
    // all the steps.
    WalkState walk(plan, message, text, reports);
    WalkPoint from;
    if (const CompiledWalk compiled = plan.Compiled())
        from = compiled(walk);
    if (FAILED(from.hr))
        return from.hr;
    if (const HRESULT hr = WalkSteps(walk, from.step, from.at); FAILED(hr))
        return hr;
    // The end record has width 0 and starts at the text's end. Its converter runs only after every
    // step has succeeded.
    if (const FieldLayout* end = plan.End()) {
        walk.Begin(EndOfFields, {}, 0, text.size());
        if (const HRESULT hr = end->convert.Parse(walk.call); FAILED(hr))
            return reports.Error(hr, kParseMessage,
                                 Quoted(u"ISMessage::GetValueByID(", end->name, u") error."));
    }
    // The whole text is stored last, and only when the fields and the end record's converter have
    // succeeded.
    if (const HRESULT hr = message.SetView(ZarixOriginalMessage, text, kOriginalMessage);
        FAILED(hr))
        return reports.Error(hr, kParseMessage,
                             Quoted(u"ISMessage::SetField(", kOriginalMessage, u") error."));
    return S_OK;
}

} // namespace

// A width left at 0 means the converter took the record as nothing. A width of 2 or more is
// trimmed; a width of 1 is kept as it is, so a single blank is appended. A value that is not
// lasting lives in the scratch text, which the next record reuses, so it is copied with Keep
// first.
HRESULT KeepConverted(const ParseStep& step, WalkState& walk, HRESULT parsed) {
    if (FAILED(parsed)) [[unlikely]]
        return ConverterFailed(parsed, step.name, walk.reports);
    if (walk.width == 0)
        return S_OK;
    std::u16string_view value = walk.call.Value();
    if (walk.width >= 2)
        value = Trimmed(value);
    if (value.empty())
        return S_OK;
    if (!step.takes_id) [[unlikely]]
        return RefusedValue(E_INVALIDARG, step.id, step.name, value, walk.reports);
    FieldSink& sink = walk.sink;
    sink.AppendInSlot(step.id, step.slot, walk.call.lasting ? value : sink.Keep(value), step.name);
    return S_OK;
}

HRESULT ConverterFailed(HRESULT hr, std::u16string_view name, const Reporter& reports) {
    return reports.Error(hr, kParseMessage, Quoted(u"ISMessage::SetField(", name, u") error."));
}

// Gives, for example, "ISMessage::Trim(<id in decimal>,Name) --> value error.".
HRESULT RefusedValue(HRESULT hr, FieldID id, std::u16string_view name, std::u16string_view value,
                     const Reporter& reports) {
    std::u16string what = u"ISMessage::Trim(" + Decimal(id) + u",";
    what += name;
    what += u") --> ";
    what += value;
    what += u" error.";
    return reports.Error(hr, kParseMessage, what);
}

HRESULT ParseMessage(const ParsePlan& plan, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports) {
    // A message that has its own sink is filled directly, with views into `text`.
    if (message.Sink())
        return ParseFields(plan, message, text, reports);
    FieldSink sink;
    MessageType type{};
    // A type that cannot be read still lets the parse go ahead as UNKNOWN_MESSAGE_TYPE.
    if (FAILED(message.Type(type)))
        type = UNKNOWN_MESSAGE_TYPE;
    sink.Reset(type, message.Count());
    const HRESULT parsed = ParseFields(plan, MessageFields(sink, message.Get()), text, reports);
    // HandOver runs even when parsing failed, so the fields read before the failure still reach
    // the message. The parse's error outranks the handover's.
    const HRESULT handed = HandOver(sink, message.Get(), reports);
    return FAILED(parsed) ? parsed : handed;
}

HRESULT ParseMessage(MessageLayout layout, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports) {
    // The plan is built anew on every call; callers that parse often can keep a ParsePlan instead.
    return ParseMessage(ParsePlan(layout), message, text, reports);
}

HRESULT FormatMessage(MessageLayout layout, const MessageFields& message,
                      const DefaultValues& defaults, const Reporter& reports, TextWriter& out) {
    std::u16string value;
    for (const FieldLayout& record : layout) {
        // A copy of the width, since the converter gets it through FormatCall and Advance uses the
        // width it leaves.
        int width = record.width;
        if (IsEnd(record)) {
            // An end record without a converter writes nothing and only ends the walk.
            if (record.convert.Formats()) {
                FormatCall call{EndOfFields, {}, std::nullopt, out, width, message};
                if (const HRESULT hr = record.convert.Format(call); FAILED(hr)) {
                    if (out.Overflowed())
                        return Overflow(reports);
                    return reports.Error(
                        hr, u"FormatMessage(LPCONVERTF, FOUND)",
                        Quoted(u"ISMessage::GetValueByID(", record.name, u") error."));
                }
            }
            break;
        }
        // A skipped record writes nothing and does not move the writer.
        if (width == kSkipped)
            continue;
        const HRESULT found = message.Get(record.id, value);
        if (FAILED(found))
            return reports.Error(found, kFormatMessage,
                                 Quoted(u"ISMessage::GetValueByID(", record.name, u") error."));
        std::optional<std::u16string_view> input;
        // S_OK means the message has the field; any other success code means absent. The input is
        // then taken from the configured defaults, then from the record's default text; without
        // either, no input is given.
        if (found == S_OK) {
            input = value;
        } else if (const auto it = defaults.find(record.id); it != defaults.end()) {
            input = it->second;
        } else if (record.default_text) {
            input = std::u16string_view(record.default_text);
        }
        if (!record.convert.Formats()) {
            // Without a converter a record with no input is written as empty text of its width.
            // Any PutLeft failure is reported as overflow.
            if (FAILED(out.PutLeft(input.value_or(std::u16string_view()), width)))
                return Overflow(reports);
        } else {
            FormatCall call{record.id, record.name, input, out, width, message};
            if (const HRESULT hr = record.convert.Format(call); FAILED(hr)) {
                if (out.Overflowed())
                    return Overflow(reports);
                return reports.Error(hr, u"FormatMessage(LPCONVERTF, NOT FOUND)",
                                     Quoted(u"ISMessage::GetValueByID(", record.name, u") error."));
            }
        }
        // Moves past the record by the width the converter left, which can differ from the
        // layout's.
        out.Advance(width);
    }
    return S_OK;
}

} // namespace mvr::xc
