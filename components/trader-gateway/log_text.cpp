/*
 * Builds and reads back the trader log's tag=value text. FormatLogText reads each field of a
 * message by position, masks secret values through ShownValue, and writes each character as its
 * low byte followed by SOH. ParseLogText walks such a text from left to right. It remembers the
 * length that a length field announces, so the data field right after it is cut by that length
 * rather than at the next SOH. FindLogField then looks up a tag in the parsed list.
 */
#include "components/trader-gateway/log_text.h"

#include "components/codec-fix/fix_data_fields.h"
#include "components/codec-fix/secret_mask.h"
#include "platform/com/variant.h"

namespace mvr::trader {
namespace {

constexpr char kSoh = '\x01';
// Checked before each digit is added, so a sixth tag digit fails the parse and a tag stays below
// 100000.
constexpr std::size_t kMaxTagDigits = 5;
// The longest value ParseLogText accepts, in bytes; a longer one fails the whole parse.
constexpr std::size_t kMaxValue = 32768;

void AppendNarrow(std::string& out, std::u16string_view text) {
    for (const char16_t c : text)
        out.push_back(static_cast<char>(c & 0xFF));
}

// The length a length field announces for the data field after it, or npos.
std::size_t AnnouncedLength(const LogField& field) {
    // At most 6 digits, so the result never exceeds 999999 and the arithmetic cannot overflow; a
    // tag that is not a length tag, or an empty value, gives npos.
    if (!fix::IsLengthTag(field.tag) || field.value.empty() || field.value.size() > 6)
        return std::string::npos;
    std::size_t length = 0;
    for (const char c : field.value) {
        if (c < '0' || c > '9')
            return std::string::npos;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return length;
}

// The value the log keeps of field `i`: a secret is masked, and the length field of a masked
// data value gives the mask's length, so the text reads back by the length rule.
std::u16string_view ShownValue(const std::vector<std::pair<LONG, std::u16string>>& fields,
                               std::size_t i) {
    // Built once, as the mask's character count written in decimal digits; for example, a
    // 6-character mask would give u"6".
    static const std::u16string mask_length = [] {
        const std::string digits = std::to_string(fix::kMaskedValue.size());
        return std::u16string(digits.begin(), digits.end());
    }();
    const LONG tag = fields[i].first;
    if (fix::IsSecretTag(tag))
        return fix::kMaskedValue;
    // Applies only when the very next field is this length tag's own data field and that data
    // field is secret; a length field anywhere else keeps its real value.
    if (fix::IsLengthTag(tag) && i + 1 < fields.size() &&
        fix::LengthTagOf(fields[i + 1].first) == tag && fix::IsSecretTag(fields[i + 1].first))
        return mask_length;
    return fields[i].second;
}

} // namespace

HRESULT FormatLogText(ISMessage* message, std::string& out) {
    LONG count = 0;
    if (const HRESULT hr = message->get_Count(&count); FAILED(hr))
        return hr;
    if (count < 1)
        return E_FAIL;
    std::vector<std::pair<LONG, std::u16string>> fields;
    fields.reserve(static_cast<std::size_t>(count));
    for (LONG pos = 0; pos < count; ++pos) {
        FieldID id{};
        Variant value;
        const HRESULT hr = message->GetValueByPosition(pos, &id, &value);
        if (FAILED(hr))
            return hr;
        // A success code other than S_OK leaves no entry for the slot, so it adds no field to the
        // text.
        if (hr != S_OK)
            continue; // a cleared slot
        const auto view = value.vt == VT_BSTR ? BstrView(value.bstrVal) : std::u16string_view();
        // A value that is not a string is logged as empty, and a string is cut at its first NUL,
        // so u"AB\0C" is logged as AB.
        fields.emplace_back(static_cast<LONG>(id), view.substr(0, view.find(u'\0')));
    }
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [tag, value] = fields[i];
        text += std::to_string(tag);
        text.push_back('=');
        AppendNarrow(text, ShownValue(fields, i));
        text.push_back(kSoh);
    }
    out = std::move(text);
    return S_OK;
}

bool ParseLogText(std::string_view text, std::vector<LogField>& out) {
    std::size_t at = 0;
    std::size_t data_length = std::string::npos;
    LONG length_tag = 0;
    while (at < text.size()) {
        LogField field;
        std::size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits == kMaxTagDigits)
                return false;
            field.tag = field.tag * 10 + (text[at] - '0');
        }
        // Rejects a missing tag, tag 0 (also when written "00"), and text that ends before '=' or
        // has some other character right after the digits.
        if (digits == 0 || field.tag == 0 || at >= text.size() || text[at] != '=')
            return false;
        ++at;
        std::size_t end = std::string::npos;
        // The announced length is used only when the previous field announced it for this data tag
        // and the byte at that length is SOH. For example, after a length field reading 3, a data
        // value a<SOH>b is taken as 3 bytes. Otherwise the value ends at the next SOH.
        if (fix::IsDataTag(field.tag) && fix::LengthTagOf(field.tag) == length_tag &&
            data_length != std::string::npos && at + data_length < text.size() &&
            text[at + data_length] == kSoh)
            end = at + data_length;
        else
            end = text.find(kSoh, at);
        // A last value with no closing SOH fails the parse, as does a value longer than kMaxValue.
        if (end == std::string::npos || end - at > kMaxValue)
            return false;
        field.value.assign(text.substr(at, end - at));
        data_length = AnnouncedLength(field);
        // Reset to 0 unless this field announced a length, so an announced length applies only to
        // the field directly after it.
        length_tag = data_length == std::string::npos ? 0 : field.tag;
        out.push_back(std::move(field));
        at = end + 1;
    }
    return true;
}

const std::string* FindLogField(const std::vector<LogField>& fields, LONG tag) {
    // A linear scan; when a tag repeats, the earliest field wins.
    for (const auto& field : fields)
        if (field.tag == tag)
            return &field.value;
    return nullptr;
}

} // namespace mvr::trader
