#include "components/codec-exchange/field_handover.h"

#include "components/codec-exchange/decimal.h"
#include "interfaces/message_view.h"
#include "platform/com/scratch_bstr.h"

#include <algorithm>
#include <array>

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

// The message's fields, in bulk calls where the message offers them; a field cleared
// while parsing ends its call and is cleared right after, as the newest slot.
class Receiver {
public:
    Receiver(const FieldSink& sink, ISMessage* message, const Reporter& reports)
        : sink_(sink), message_(message), reports_(reports) {
        if (FAILED(message->QueryInterface(ISMessageView::iid, view_.PutVoid())))
            view_.Reset();
        value_.vt = VT_BSTR; // borrows the scratch text: never cleared
    }

    HRESULT Take(const SinkField& field) {
        if (!view_)
            return Set(field);
        if (!field.cleared)
            return Hold(field, field.name);
        // Named as SetField would name it: up to a NUL.
        const std::u16string_view name = field.name;
        if (const HRESULT hr = Hold(field, name.substr(0, name.find(u'\0'))); FAILED(hr))
            return hr;
        if (const HRESULT hr = Flush(); FAILED(hr))
            return hr;
        return Clear(field);
    }

    // Appends the fields still held.
    HRESULT Flush() {
        if (held_ == 0)
            return S_OK;
        LONG done = 0;
        const HRESULT hr = view_->AppendNamedFieldViews(block_.data(), held_, &done);
        const LONG refused = std::clamp(done, LONG{0}, held_ - 1);
        held_ = 0;
        return FAILED(hr) ? Refused(hr, first_held_[refused], reports_) : S_OK;
    }

private:
    static constexpr LONG kBlock = 64;

    HRESULT Set(const SinkField& field) {
        value_.bstrVal = text_.Set(field.value);
        const HRESULT hr = message_->SetField(
            field.name.empty() ? nullptr : name_.Set(field.name), field.id, STRING_FIELD_TYPE,
            ISMessage::kAppendPosition, static_cast<LONG>(field.value.size()), &value_);
        if (FAILED(hr))
            return Refused(hr, field, reports_);
        return field.cleared ? Clear(field) : S_OK;
    }

    HRESULT Clear(const SinkField& field) {
        const HRESULT hr = message_->ClearFieldByPosition(sink_.PositionOf(field));
        return FAILED(hr) ? Refused(hr, field, reports_) : S_OK;
    }

    HRESULT Hold(const SinkField& field, std::u16string_view name) {
        if (held_ == kBlock)
            if (const HRESULT hr = Flush(); FAILED(hr))
                return hr;
        if (held_ == 0)
            first_held_ = &field;
        block_[static_cast<std::size_t>(held_++)] = {
            field.id, static_cast<LONG>(field.value.size()), field.value.data(),
            static_cast<LONG>(name.size()), name.data()};
        return S_OK;
    }

    const FieldSink& sink_;
    ISMessage* message_;
    const Reporter& reports_;
    ComPtr<ISMessageView> view_;
    // Only the first held_ entries are read: left uninitialised, as a receiver is made for
    // every text.
    std::array<NamedFieldView, kBlock> block_;
    // The held fields stand in a row in the sink from this one on.
    const SinkField* first_held_ = nullptr;
    LONG held_ = 0;
    mvr::com::ScratchBstr name_;
    mvr::com::ScratchBstr text_;
    VARIANT value_{};
};

} // namespace

HRESULT HandOver(const FieldSink& sink, ISMessage* message, const Reporter& reports) {
    Receiver receiver(sink, message, reports);
    for (const SinkField& field : sink.Fields()) {
        if (const HRESULT hr = receiver.Take(field); FAILED(hr))
            return hr;
    }
    return receiver.Flush();
}

} // namespace mvr::xc
