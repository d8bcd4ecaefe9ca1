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

// The walk itself, over fields collected in a sink.
HRESULT ParseFields(MessageLayout layout, const MessageFields& message, std::u16string_view text,
                    const Reporter& reports) {
    std::u16string& scratch = message.Sink()->Scratch();
    std::u16string_view rest = text;
    for (const FieldLayout& record : layout) {
        int width = record.width;
        scratch.clear(); // no converter ever sees the previous record's text
        if (IsEnd(record)) {
            if (record.convert.Parses()) {
                ParseCall call{EndOfFields, {}, {}, scratch, width, message};
                if (const HRESULT hr = record.convert.Parse(call); FAILED(hr))
                    return reports.Error(
                        hr, kParseMessage,
                        Quoted(u"ISMessage::GetValueByID(", record.name, u") error."));
            }
            break;
        }
        if (width == kSkipped)
            continue;
        std::u16string_view value;
        bool copy = false;
        if (!record.convert.Parses()) {
            value = Field(rest, width); // a piece of the text: kept as a view
        } else {
            ParseCall call{record.id, record.name, rest, scratch, width, message};
            if (const HRESULT hr = record.convert.Parse(call); FAILED(hr))
                return reports.Error(hr, kParseMessage,
                                     Quoted(u"ISMessage::SetField(", record.name, u") error."));
            value = scratch;
            copy = true;
        }
        rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(std::max(width, 0))));
        if (value.empty() || width == 0)
            continue;
        if (width >= 2) {
            value = Trimmed(value);
            if (value.empty())
                continue;
        }
        const HRESULT hr = copy ? message.Set(record.id, value, record.name)
                                : message.SetView(record.id, value, record.name);
        if (FAILED(hr)) {
            std::u16string what = u"ISMessage::Trim(" + Decimal(record.id) + u",";
            what += record.name;
            what += u") --> ";
            what += value;
            what += u" error.";
            return reports.Error(hr, kParseMessage, what);
        }
    }
    if (const HRESULT hr = message.SetView(ZarixOriginalMessage, text, kOriginalMessage);
        FAILED(hr))
        return reports.Error(hr, kParseMessage,
                             Quoted(u"ISMessage::SetField(", kOriginalMessage, u") error."));
    return S_OK;
}

} // namespace

HRESULT ParseMessage(MessageLayout layout, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports) {
    if (message.Sink())
        return ParseFields(layout, message, text, reports);
    FieldSink sink;
    MessageType type{};
    if (FAILED(message.Type(type)))
        type = UNKNOWN_MESSAGE_TYPE;
    sink.Reset(type, message.Count());
    const HRESULT parsed = ParseFields(layout, MessageFields(sink, message.Get()), text, reports);
    const HRESULT handed = HandOver(sink, message.Get(), reports);
    return FAILED(parsed) ? parsed : handed;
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
