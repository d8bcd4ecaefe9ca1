// Format: a message object to FIX text, header fields first, with BodyLength and
// CheckSum computed over what is written.
//
// Messages of our own message component are read through ISMessageView, without a
// copy per field; any other message object through ISMessage. Both give the same text.
#include "components/codec-fix/fix_protocol.h"
#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/fix_writer.h"
#include "components/codec-fix/guarded.h"
#include "interfaces/message_kinds.h"
#include "interfaces/message_view.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace mvr::fix {

namespace {

constexpr std::u16string_view kMethod = u"Format";
constexpr FieldID kMsgTypeTag = static_cast<FieldID>(35);
// Written as MsgType when a message has none and its kind names none either.
constexpr std::u16string_view kUnknownMsgType = u"?";
// The same reports whichever way the message is read: operators know these texts.
constexpr std::u16string_view kMsgTypeError = u"ISMessage::GetValueByID(MsgType) error.";
constexpr std::u16string_view kFieldError = u"ISMessage::GetValueByPosition() error.";

// A value as text, up to its first NUL as a C string would end; a value of another
// type than a string is converted into `scratch`.
std::u16string_view TextOf(const VARIANT& value, Variant& scratch) {
    const VARIANT* text = &value;
    if (value.vt != VT_BSTR) {
        if (FAILED(VariantChangeType(&scratch, &value, 0, VT_BSTR)) || scratch.vt != VT_BSTR)
            return {};
        text = &scratch;
    }
    const std::u16string_view view = BstrView(text->bstrVal);
    return view.substr(0, view.find(u'\0'));
}

std::u16string_view TextOf(const OLECHAR* text, LONG length) {
    return length > 0 ? std::u16string_view(text, static_cast<std::size_t>(length))
                      : std::u16string_view();
}

// Reads through the public interface: every value is a new string.
class PublicReader {
public:
    explicit PublicReader(ISMessage* message) : message_(message) {}

    HRESULT Count(LONG& count) { return message_->get_Count(&count); }
    // The text stays valid until the next call of this reader.
    HRESULT ValueById(FieldID id, std::u16string_view& text) {
        Reset();
        const HRESULT hr = message_->GetValueByID(id, &value_);
        if (hr == S_OK)
            text = TextOf(value_, scratch_);
        return hr;
    }
    HRESULT Field(LONG pos, FieldID& id, std::u16string_view& text) {
        Reset();
        const HRESULT hr = message_->GetValueByPosition(pos, &id, &value_);
        if (hr == S_OK)
            text = TextOf(value_, scratch_);
        return hr;
    }

    // Calls `visit(id, text)` for each live field in order while it returns true.
    template <class Visit> HRESULT ForEach(LONG count, Visit visit) {
        for (LONG pos = 0; pos < count; ++pos) {
            FieldID id{};
            std::u16string_view text;
            const HRESULT hr = Field(pos, id, text);
            if (FAILED(hr))
                return hr;
            if (hr == S_OK && !visit(id, text))
                break;
        }
        return S_OK;
    }

private:
    // An out VARIANT is the caller's to empty: a message may write over it unread.
    void Reset() {
        VariantClear(&value_);
        VariantClear(&scratch_);
    }

    ISMessage* message_;
    Variant value_;
    Variant scratch_;
};

// Reads the message's own texts in place, a block of fields per call; they stay valid
// for the whole call, as the caller does not change the message while Format runs.
class ViewReader {
public:
    explicit ViewReader(ISMessageView* view) : view_(view) {}

    HRESULT Count(LONG& count) { return view_->Count(&count); }
    HRESULT ValueById(FieldID id, std::u16string_view& text) {
        const OLECHAR* chars = nullptr;
        LONG length = 0;
        const HRESULT hr = view_->GetValueViewByID(id, &chars, &length);
        if (hr == S_OK)
            text = TextOf(chars, length);
        return hr;
    }
    // As PublicReader::ForEach, reading a block of fields per call.
    template <class Visit> HRESULT ForEach(LONG count, Visit visit) {
        for (LONG first = 0; first < count;) {
            LONG held = 0;
            const HRESULT hr =
                view_->GetFieldViews(first, std::min(kBlock, count - first), block_.data(), &held);
            if (FAILED(hr))
                return hr;
            // The message holds fewer slots than it counted.
            if (held <= 0 || held > kBlock)
                return E_INVALIDARG;
            for (const MessageFieldView& field :
                 std::span(block_.data(), static_cast<std::size_t>(held)))
                if (field.length >= 0 && !visit(field.id, TextOf(field.text, field.length)))
                    return S_OK;
            first += held;
        }
        return S_OK;
    }

private:
    static constexpr LONG kBlock = 64;

    ISMessageView* view_;
    std::array<MessageFieldView, kBlock> block_;
};

constexpr std::u16string_view kMsgTypeSoh =
    u"MsgType holds SOH; the MsgType of the message kind is written instead.";

std::u16string Decimal(std::size_t n) {
    std::u16string digits;
    for (const char c : std::to_string(n))
        digits.push_back(static_cast<char16_t>(c));
    return digits;
}

// Reports a field left out. Kept out of line: the loop over the fields stays small.
[[gnu::cold, gnu::noinline]] void ReportLeftOut(const Reporter& reports, FieldID id,
                                                FieldProblem problem);

std::u16string LeftOut(FieldID id, FieldProblem problem) {
    const std::u16string field = u"Field " + Decimal(static_cast<std::size_t>(id)) + u" left out: ";
    switch (problem) {
    case FieldProblem::NoTag:
        return field + u"0 is no tag.";
    case FieldProblem::FramingTag:
        return field + u"BeginString, BodyLength and CheckSum are written by Format.";
    case FieldProblem::SohInValue:
        return field + u"its value holds SOH.";
    case FieldProblem::DataLength:
        return field + u"the length field in front of it does not give its length.";
    case FieldProblem::None:
        break;
    }
    return field;
}

void ReportLeftOut(const Reporter& reports, FieldID id, FieldProblem problem) {
    reports.Error(E_INVALIDARG, kMethod, LeftOut(id, problem));
}

std::u16string TooLong(WriteStatus status) {
    return u"Message too long: " + std::u16string(AreaName(status)) + u" exceed " +
           Decimal(AreaSize(status)) + u" characters.";
}

} // namespace

template <class Reader>
HRESULT CFIX_Protocol::FormatWith(Reader& reader, MessageType type, BSTR* bsMessage) const {
    std::u16string_view msg_type;
    HRESULT found = reader.ValueById(kMsgTypeTag, msg_type);
    if (type == APPLICATION_MESSAGE_TYPE && FAILED(found)) {
        Reports().Error(found, kMethod, kMsgTypeError);
        return found;
    }
    if (found == S_OK && HasSoh(msg_type)) {
        Reports().Error(E_INVALIDARG, kMethod, kMsgTypeSoh);
        found = S_FALSE;
    }
    if (found != S_OK) {
        msg_type = kinds::MsgTypeOfKind(type);
        if (msg_type.empty())
            msg_type = kUnknownMsgType;
    }

    LONG count = 0;
    if (const HRESULT hr = reader.Count(count); FAILED(hr)) {
        Reports().Error(hr, kMethod, u"Cannot get the count of fields.");
        return hr;
    }

    FixWriter writer;
    // Begin copies the MsgType before the reader's next call may replace its text.
    WriteStatus status = writer.Begin(msg_type);
    const auto max_tag = settings_.max_valid_tag_id;
    if (status == WriteStatus::Ok) {
        const HRESULT hr = reader.ForEach(count, [&](FieldID id, std::u16string_view value) {
            // The MsgType already written, and ids the counterparty is not to see, are
            // left out.
            if (id == kMsgTypeTag || static_cast<ULONG>(id) >= max_tag)
                return true;
            // A field that would change what the text says is left out rather than the
            // message lost: the rest of an execution report still has to reach its owner.
            const Added added = writer.Add(id, value);
            status = added.status;
            if (added.problem != FieldProblem::None) [[unlikely]]
                ReportLeftOut(Reports(), id, added.problem);
            return status == WriteStatus::Ok;
        });
        if (FAILED(hr)) {
            Reports().Error(hr, kMethod, kFieldError);
            return hr;
        }
    }

    std::size_t length = 0;
    if (status == WriteStatus::Ok)
        status = writer.FinishedLength(settings_.version, length);
    if (status != WriteStatus::Ok) {
        Reports().Error(E_INVALIDARG, kMethod, TooLong(status));
        return E_INVALIDARG;
    }
    Bstr text = Bstr::Adopt(SysAllocStringLen(nullptr, static_cast<UINT>(length)));
    if (text.IsNull())
        return E_OUTOFMEMORY;
    writer.WriteFinished(settings_.version, text.Get());
    *bsMessage = text.Detach();
    return S_OK;
}

HRESULT CFIX_Protocol::Format(ISMessage* pIMsgObj, MessageSide, BSTR* bsMessage) {
    if (!pIMsgObj || !bsMessage)
        return E_POINTER;
    *bsMessage = nullptr;
    return Guarded([&] {
        MessageType type = UNKNOWN_MESSAGE_TYPE;
        if (const HRESULT hr = pIMsgObj->get_Type(&type); FAILED(hr)) {
            Reports().Error(hr, kMethod, u"ISMessage::get_Type() error.");
            return hr;
        }
        ComPtr<ISMessageView> view;
        if (SUCCEEDED(pIMsgObj->QueryInterface(ISMessageView::iid, view.PutVoid())) && view) {
            ViewReader reader(view.Get());
            return FormatWith(reader, type, bsMessage);
        }
        PublicReader reader(pIMsgObj);
        return FormatWith(reader, type, bsMessage);
    });
}

} // namespace mvr::fix
