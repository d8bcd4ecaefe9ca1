// Format: a message object to FIX text, header fields first, with BodyLength and
// CheckSum computed over what is written.
#include "components/codec-fix/fix_protocol.h"
#include "components/codec-fix/fix_writer.h"
#include "components/codec-fix/guarded.h"
#include "interfaces/message_kinds.h"

#include <string>

namespace mvr::fix {

namespace {

constexpr std::u16string_view kMethod = u"Format";
constexpr FieldID kMsgTypeTag = static_cast<FieldID>(35);
// Written as MsgType when a message has none and its kind names none either.
constexpr std::u16string_view kUnknownMsgType = u"?";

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

std::u16string TooLong(WriteStatus status) {
    return u"Message too long: " + std::u16string(AreaName(status)) + u" exceed " +
           [](std::size_t n) {
               std::u16string digits;
               for (const char c : std::to_string(n))
                   digits.push_back(static_cast<char16_t>(c));
               return digits;
           }(AreaSize(status)) +
           u" characters.";
}

} // namespace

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

        Variant msg_type_value;
        Variant scratch;
        std::u16string_view msg_type;
        const HRESULT found = pIMsgObj->GetValueByID(kMsgTypeTag, &msg_type_value);
        if (type == APPLICATION_MESSAGE_TYPE && FAILED(found)) {
            Reports().Error(found, kMethod, u"ISMessage::GetValueByID(MsgType) error.");
            return found;
        }
        if (found == S_OK) {
            msg_type = TextOf(msg_type_value, scratch);
        } else {
            msg_type = kinds::MsgTypeOfKind(type);
            if (msg_type.empty())
                msg_type = kUnknownMsgType;
        }

        LONG count = 0;
        if (const HRESULT hr = pIMsgObj->get_Count(&count); FAILED(hr)) {
            Reports().Error(hr, kMethod, u"Cannot get the count of fields.");
            return hr;
        }

        FixWriter writer;
        WriteStatus status = writer.Begin(msg_type);
        Variant value;
        for (LONG pos = 0; pos < count && status == WriteStatus::Ok; ++pos) {
            FieldID id{};
            const HRESULT hr = pIMsgObj->GetValueByPosition(pos, &id, &value);
            if (FAILED(hr)) {
                Reports().Error(hr, kMethod, u"ISMessage::GetValueByPosition() error.");
                return hr;
            }
            // A cleared slot, the MsgType already written, and ids the counterparty is
            // not to see are left out.
            if (hr != S_OK || id == kMsgTypeTag ||
                static_cast<ULONG>(id) >= settings_.max_valid_tag_id)
                continue;
            status = writer.Add(id, TextOf(value, scratch));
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
    });
}

} // namespace mvr::fix
