/*
 * Hands texts out as new BSTRs and reads BSTR and VARIANT arguments as views cut at their first
 * NUL.
 */
#include "components/messages/text_out.h"

namespace mvr::parcel {

namespace {
std::u16string_view UpToNul(std::u16string_view text) {
    return text.substr(0, text.find(u'\0'));
}
} // namespace

HRESULT PutBstr(std::u16string_view text, BSTR* out) {
    if (!out)
        return E_POINTER;
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

std::u16string_view TextArg(BSTR text) {
    return UpToNul(BstrView(text));
}

std::u16string_view ValueArg(const VARIANT& value, Variant& scratch) {
    if (value.vt == VT_BSTR)
        return TextArg(value.bstrVal);
    // A converted text lives in `scratch`, so the view returned is good only while `scratch` is; a
    // failed conversion gives an empty view.
    if (VariantChangeType(&scratch, &value, 0, VT_BSTR) < 0 || scratch.vt != VT_BSTR)
        return {};
    return TextArg(scratch.bstrVal);
}

} // namespace mvr::parcel
