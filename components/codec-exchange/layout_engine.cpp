#include "components/codec-exchange/layout_engine.h"

#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/text_view.h"

namespace mvr::xc {

namespace {

constexpr std::u16string_view kParseMessage = u"ParseMessage";
constexpr std::u16string_view kFormatMessage = u"FormatMessage";
constexpr std::u16string_view kOriginalMessage = u"ZarixOriginalMessage";

std::u16string Quoted(std::u16string_view before, std::u16string_view name,
                      std::u16string_view after) {
    std::u16string text(before);
    text += name;
    text += after;
    return text;
}

bool IsEnd(const FieldLayout& record) {
    return record.id == EndOfFields;
}

HRESULT Overflow(const Reporter& reports) {
    return reports.Error(E_INVALIDARG, kFormatMessage,
                         u"The message is longer than 32768 characters.");
}

HRESULT RefusedValue(HRESULT hr, FieldID id, std::u16string_view name, std::u16string_view value,
                     const Reporter& reports) {
    std::u16string what = u"ISMessage::Trim(" + Decimal(id) + u",";
    what += name;
    what += u") --> ";
    what += value;
    what += u" error.";
    return reports.Error(hr, kParseMessage, what);
}

// A record with converters: they leave the record's value in the scratch text or as a
// lasting view (and may set other fields and change the width). `call` is the walk's own,
// set up for this record.
HRESULT Convert(const ParseStep& step, ParseCall& call, FieldSink& sink, const Reporter& reports) {
    if (const HRESULT hr = step.convert->Parse(call); FAILED(hr))
        return reports.Error(hr, kParseMessage,
                             Quoted(u"ISMessage::SetField(", step.name, u") error."));
    if (call.width == 0)
        return S_OK;
    std::u16string_view value = call.Value();
    if (call.width >= 2)
        value = Trimmed(value);
    if (value.empty())
        return S_OK;
    if (!step.takes_id)
        return RefusedValue(E_INVALIDARG, step.id, step.name, value, reports);
    sink.AppendInSlot(step.id, step.slot, call.lasting ? value : sink.Keep(value), step.name);
    return S_OK;
}

// The walk itself, over fields collected in a sink.
HRESULT ParseFields(const ParsePlan& plan, const MessageFields& message, std::u16string_view text,
                    const Reporter& reports) {
    FieldSink& sink = *message.Sink();
    std::u16string& scratch = sink.Scratch();
    const char16_t* const chars = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0; // where the next record starts; converters may move it
    int width = 0;
    ParseCall call{EndOfFields, {}, {}, scratch, width, message};
    for (const ParseStep& step : plan.Steps()) {
        if (step.convert) [[unlikely]] {
            const std::size_t begin = std::min(at, size);
            scratch.clear(); // no converter ever sees the previous record's text
            call.id = step.id;
            call.name = step.name;
            call.input = std::u16string_view(chars + begin, size - begin);
            call.lasting.reset();
            width = step.width;
            if (const HRESULT hr = Convert(step, call, sink, reports); FAILED(hr))
                return hr;
            at += static_cast<std::size_t>(std::max(width, 0));
            continue;
        }
        // A piece of the text: kept as a view. A compiled step's width is never negative.
        const auto cut = static_cast<std::size_t>(step.width);
        std::u16string_view value;
        if (at + cut <= size) [[likely]] {
            value = std::u16string_view(chars + at, cut);
        } else if (at < size) {
            value = std::u16string_view(chars + at, size - at); // the text ends inside it
        }
        at += cut;
        if (step.trimmed)
            value = Trimmed(value);
        if (value.empty())
            continue;
        if (!step.takes_id) [[unlikely]]
            return RefusedValue(E_INVALIDARG, step.id, step.name, value, reports);
        sink.AppendInSlot(step.id, step.slot, value, step.name);
    }
    if (const FieldLayout* end = plan.End()) {
        scratch.clear();
        call.id = EndOfFields;
        call.name = {};
        call.input = {};
        call.lasting.reset();
        width = 0;
        if (const HRESULT hr = end->convert.Parse(call); FAILED(hr))
            return reports.Error(hr, kParseMessage,
                                 Quoted(u"ISMessage::GetValueByID(", end->name, u") error."));
    }
    if (const HRESULT hr = message.SetView(ZarixOriginalMessage, text, kOriginalMessage);
        FAILED(hr))
        return reports.Error(hr, kParseMessage,
                             Quoted(u"ISMessage::SetField(", kOriginalMessage, u") error."));
    return S_OK;
}

} // namespace

HRESULT ParseMessage(const ParsePlan& plan, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports) {
    if (message.Sink())
        return ParseFields(plan, message, text, reports);
    FieldSink sink;
    MessageType type{};
    if (FAILED(message.Type(type)))
        type = UNKNOWN_MESSAGE_TYPE;
    sink.Reset(type, message.Count());
    const HRESULT parsed = ParseFields(plan, MessageFields(sink, message.Get()), text, reports);
    const HRESULT handed = HandOver(sink, message.Get(), reports);
    return FAILED(parsed) ? parsed : handed;
}

HRESULT ParseMessage(MessageLayout layout, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports) {
    return ParseMessage(ParsePlan(layout), message, text, reports);
}

HRESULT FormatMessage(MessageLayout layout, const MessageFields& message,
                      const DefaultValues& defaults, const Reporter& reports, TextWriter& out) {
    std::u16string value;
    for (const FieldLayout& record : layout) {
        int width = record.width;
        if (IsEnd(record)) {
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
        if (width == kSkipped)
            continue;
        const HRESULT found = message.Get(record.id, value);
        if (FAILED(found))
            return reports.Error(found, kFormatMessage,
                                 Quoted(u"ISMessage::GetValueByID(", record.name, u") error."));
        std::optional<std::u16string_view> input;
        if (found == S_OK) {
            input = value;
        } else if (const auto it = defaults.find(record.id); it != defaults.end()) {
            input = it->second;
        } else if (record.default_text) {
            input = std::u16string_view(record.default_text);
        }
        if (!record.convert.Formats()) {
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
        out.Advance(width);
    }
    return S_OK;
}

} // namespace mvr::xc
