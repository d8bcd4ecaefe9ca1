// Reject reasons: the reason code of a reject as a text and a cancel-reject reason, and
// the reason of a quote request reject.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/reject_reasons.h"
#include "components/codec-exchange/text_view.h"

namespace mvr::xc::conv {

namespace {

constexpr std::size_t kQuoteReasonWidth = 3;

bool AllDigits(std::u16string_view text) {
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return !text.empty();
}

} // namespace

HRESULT ParseRejectReasonText(ParseCall& call) {
    Copy(call);
    // Taken by character codes: blanks or letters give a code outside the table, which
    // reads "Unidentified Error" rather than failing the reject.
    const std::int64_t code = DigitsByCode(call.Value());
    if (const HRESULT hr = call.message.Set(ZarixCxlRejReason, CancelRejectReasonOf(code));
        FAILED(hr))
        return hr;
    return call.message.Set(Text, RejectReasonTextOf(code));
}

HRESULT ParseQuoteRejectReason(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    // No reason unless a digit says so: the same test that chose the message, so a plain
    // quote request never carries a reject reason.
    if (!HasNonZeroDigit(field, 0, field.size()))
        return S_OK;
    if (const HRESULT hr = call.message.Set(RejectReasonCode, field); FAILED(hr))
        return hr;
    call.scratch = u"99"; // other: the exchange's own code is in RejectReasonCode
    return S_OK;
}

HRESULT FormatQuoteRejectReason(FormatCall& call) {
    // The exchange's code when the message carries one, else "000" (no reject).
    std::u16string code;
    if (call.message.Get(RejectReasonCode, code) != S_OK)
        code = call.input.value_or(u"000");
    code = std::u16string(Trimmed(code));
    if (!AllDigits(code) || code.size() > kQuoteReasonWidth)
        code = u"000";
    std::u16string text(kQuoteReasonWidth - code.size(), u'0');
    text += code;
    return call.out.PutLeft(text, call.width);
}

} // namespace mvr::xc::conv
