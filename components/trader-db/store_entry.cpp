/*
 * Copies a message's fields into a StoreEntry by walking its IEnumVARIANT in batches of 64; each
 * element holding an IUnknown that is an ISField has its ID and string value appended to the
 * parallel ids and values vectors, and tags 34 and 35 are also kept as seq_num and msg_type. The
 * first failure fills the CopyFailure and stops the copy, leaving what was appended so far in out.
 */
#include "components/trader-db/store_entry.h"

#include "interfaces/field.h"
#include "interfaces/field_id.h"
#include "platform/com/enumvariant.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

namespace mvr::dbtrader {
namespace {

constexpr ULONG kBatch = 64;

HRESULT Fail(CopyFailure& failure, HRESULT code, std::u16string text) {
    failure = {code, std::move(text)};
    return code;
}

HRESULT TakeField(IUnknown* unknown, StoreEntry& out, CopyFailure& failure) {
    ComPtr<ISField> field;
    if (FAILED(unknown->QueryInterface(ISField::iid, field.PutVoid())))
        return S_OK; // not a field: skipped as a cleared slot is
    FieldID id{};
    if (const HRESULT hr = field->get_ID(&id); FAILED(hr))
        return Fail(failure, hr, u"ISField::get_ID error.");
    Variant value;
    if (const HRESULT hr = field->get_Value(&value); FAILED(hr))
        return Fail(failure, hr, u"ISField::get_Value error.");
    // A value that is not a string is stored as an empty string, and text after an embedded NUL is
    // dropped, so the length check sees only what comes before it.
    std::string text =
        value.vt == VT_BSTR ? mvr::text::Narrow(BstrView(value.bstrVal)) : std::string();
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    // The count is checked before appending, so once 512 fields are taken the next one refuses the
    // whole message.
    if (out.ids.size() == kMaxStoreFields)
        return Fail(failure, E_INVALIDARG,
                    u"The message has more than 512 fields; it is not stored.");
    if (text.size() > kMaxStoreValue)
        return Fail(
            failure, E_INVALIDARG,
            mvr::text::FormatW(u"Field %d is longer than 127 bytes; the message is not stored.",
                               static_cast<int>(id)));
    switch (static_cast<int>(id)) {
    case 34:
        out.seq_num = text;
        break;
    case 35:
        out.msg_type = text;
        break;
    default:
        break;
    }
    out.ids.push_back(static_cast<std::int32_t>(id));
    out.values.push_back(std::move(text));
    return S_OK;
}

} // namespace

HRESULT CopyForStore(ISMessage* message, StoreEntry& out, CopyFailure& failure) {
    ComPtr<IUnknown> unknown;
    if (const HRESULT hr = message->get__NewEnum(unknown.Put()); FAILED(hr) || !unknown)
        return Fail(failure, FAILED(hr) ? hr : E_POINTER, u"Cannot get the enumeration of fields.");
    ComPtr<IEnumVARIANT> fields;
    if (const HRESULT hr = unknown->QueryInterface(IEnumVARIANT::iid, fields.PutVoid()); FAILED(hr))
        return Fail(failure, hr, u"Cannot get the enumeration of fields.");
    for (;;) {
        static_assert(sizeof(Variant) == sizeof(VARIANT));
        Variant batch[kBatch];
        ULONG fetched = 0;
        const HRESULT hr = fields->Next(kBatch, batch, &fetched);
        if (FAILED(hr))
            return Fail(failure, hr, u"Cannot get the enumeration of fields.");
        // The i < kBatch test guards against an enumerator that reports more elements than the
        // array holds.
        for (ULONG i = 0; i < fetched && i < kBatch; ++i) {
            if (batch[i].vt != VT_UNKNOWN || !batch[i].punkVal)
                continue;
            if (const HRESULT taken = TakeField(batch[i].punkVal, out, failure); FAILED(taken))
                return taken;
        }
        // S_FALSE or a short batch means the enumeration is done, while a full batch of 64 with
        // S_OK asks for more.
        if (hr != S_OK || fetched < kBatch)
            return S_OK;
    }
}

} // namespace mvr::dbtrader
