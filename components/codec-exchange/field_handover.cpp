#include "components/codec-exchange/field_handover.h"

#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/scratch_bstr.h"

namespace mvr::xc {

namespace {

constexpr std::u16string_view kParseMessage = u"ParseMessage";

HRESULT Refused(HRESULT hr, const SinkField& field, const Reporter& reports) {
    std::u16string what = u"ISMessage::SetField(";
    if (field.name.empty())
        what += Decimal(field.id);
    else
        what += field.name;
    what += u") error.";
    return reports.Error(hr, kParseMessage, what);
}

} // namespace

HRESULT HandOver(const FieldSink& sink, ISMessage* message, const Reporter& reports) {
    ScratchBstr name;
    ScratchBstr text;
    VARIANT value{};
    value.vt = VT_BSTR; // borrows the scratch text: never cleared
    for (const SinkField& field : sink.Fields()) {
        value.bstrVal = text.Set(field.value);
        const HRESULT hr = message->SetField(
            field.name.empty() ? nullptr : name.Set(field.name), field.id, STRING_FIELD_TYPE,
            ISMessage::kAppendPosition, static_cast<LONG>(field.value.size()), &value);
        if (FAILED(hr))
            return Refused(hr, field, reports);
        if (field.cleared) {
            if (const HRESULT cleared = message->ClearFieldByPosition(sink.PositionOf(field));
                FAILED(cleared))
                return Refused(cleared, field, reports);
        }
    }
    return S_OK;
}

} // namespace mvr::xc
