// VariantChangeType among the scalar types: numbers, VT_BOOL and decimal text.
#include "platform/com/variant.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Wide = __int128; // holds every value of the integer types, signed and unsigned

// One row per numeric target: the inclusive bounds a value must fall within before StoreNumber
// narrows it.
struct Range {
    VARTYPE vt;
    Wide min;
    Wide max;
};

// The VT_BOOL row is what makes VT_BOOL a known target in IsKnownTarget, though ToNumber stores
// booleans before it checks any range.
constexpr Range kRanges[] = {
    {VT_I2, INT16_MIN, INT16_MAX},   {VT_I4, INT32_MIN, INT32_MAX},
    {VT_I8, INT64_MIN, INT64_MAX},   {VT_UI1, 0, UINT8_MAX},
    {VT_UI4, 0, UINT32_MAX},         {VT_UI8, 0, static_cast<Wide>(UINT64_MAX)},
    {VT_BOOL, INT16_MIN, INT16_MAX},
};

const Range* RangeOf(VARTYPE vt) {
    for (const auto& r : kRanges) {
        if (r.vt == vt)
            return &r;
    }
    return nullptr;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded, which is all that matching the words True and False
        // needs.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

enum class ParseError { mismatch, overflow };

// A missing value with the default error means a syntax mismatch; overflow is reported only for
// well-formed text whose digits passed the limit.
struct Parsed {
    std::optional<Wide> value;
    ParseError error = ParseError::mismatch;
};

// Decimal text: blanks, sign, digits, optional fraction rounded half to even, blanks.
Parsed ParseDecimal(std::u16string_view text) {
    // Clamping keeps value * 10 from overflowing __int128 however many digits follow; a clamped
    // value is never returned, since overflow yields no value.
    constexpr Wide kLimit = Wide{1} << 100; // far beyond every target range
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    Wide value = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        digits = true;
        value = value * 10 + (text[i] - u'0');
        if (value > kLimit) {
            overflow = true;
            value = kLimit;
        }
    }
    if (i < text.size() && text[i] == u'.') {
        ++i;
        const std::size_t first = i;
        bool beyond_half = false;
        for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            // Only the first fraction digit matters, plus whether any later digit is nonzero:
            // "2.5" stays 2 (even), "3.5" becomes 4, "2.51" becomes 3.
            if (i > first && text[i] != u'0')
                beyond_half = true;
        }
        // A lone "." has no digits and is a mismatch, while ".5" (giving 0) and "5." (giving 5)
        // are accepted.
        digits = digits || i > first;
        if (i > first) {
            const int lead = text[first] - u'0';
            // Rounding is applied to the magnitude before the sign, so "-2.5" gives -2 and "-3.5"
            // gives -4.
            const bool round_up = lead > 5 || (lead == 5 && (beyond_half || value % 2 != 0));
            if (round_up)
                ++value;
        }
    }
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    // Trailing characters other than blanks, or no digit at all, make the text a mismatch. This is
    // checked before overflow, so an over-long number followed by a letter reports a mismatch.
    if (!digits || i != text.size())
        return {};
    if (overflow)
        return {std::nullopt, ParseError::overflow};
    return {negative ? -value : value};
}

std::u16string DecimalText(Wide value) {
    if (value == 0)
        return u"0";
    const bool negative = value < 0;
    std::u16string text;
    // Digits are produced lowest first and inserted at the front: -42 yields "2", then "42", then
    // "-42".
    for (Wide v = negative ? -value : value; v > 0; v /= 10)
        text.insert(text.begin(), char16_t(u'0' + int(v % 10)));
    if (negative)
        text.insert(text.begin(), u'-');
    return text;
}

std::optional<Wide> NumberOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY:
        return 0;
    case VT_I2:
        return v.iVal;
    case VT_I4:
        return v.lVal;
    case VT_I8:
        return v.llVal;
    case VT_UI1:
        return v.bVal;
    case VT_UI4:
        return v.ulVal;
    case VT_UI8:
        return v.ullVal;
    case VT_BOOL:
        // A nonzero VARIANT_BOOL counts as -1, the value of VARIANT_TRUE. True therefore converts
        // to -1 in signed targets and overflows unsigned ones.
        return v.boolVal ? -1 : 0;
    default:
        return std::nullopt;
    }
}

// The casts are exact only because ToNumber checked the range first; for any other type only vt is
// set.
void StoreNumber(VARIANT& out, VARTYPE vt, Wide value) {
    out.vt = vt;
    switch (vt) {
    case VT_I2:
        out.iVal = static_cast<SHORT>(value);
        break;
    case VT_I4:
        out.lVal = static_cast<LONG>(value);
        break;
    case VT_I8:
        out.llVal = static_cast<LONGLONG>(value);
        break;
    case VT_UI1:
        out.bVal = static_cast<BYTE>(value);
        break;
    case VT_UI4:
        out.ulVal = static_cast<ULONG>(value);
        break;
    case VT_UI8:
        out.ullVal = static_cast<ULONGLONG>(value);
        break;
    default:
        break;
    }
}

HRESULT ToNumber(const VARIANT& src, VARTYPE vt, VARIANT& out) {
    // range is non-null here: the targets that reach ToNumber are exactly the kRanges rows,
    // because Convert handles VT_EMPTY, VT_NULL, VT_BSTR, VT_UNKNOWN and VT_ERROR before calling
    // it.
    const Range* range = RangeOf(vt);
    std::optional<Wide> value;
    if (src.vt == VT_BSTR) {
        const std::u16string_view text = mvr::BstrView(src.bstrVal);
        // The words are accepted in any letter case, but only for a VT_BOOL target; "true"
        // converted to VT_I4 goes through ParseDecimal and is a mismatch.
        if (vt == VT_BOOL &&
            (EqualsIgnoreCase(text, u"True") || EqualsIgnoreCase(text, u"False"))) {
            value = EqualsIgnoreCase(text, u"True") ? 1 : 0;
        } else {
            const Parsed parsed = ParseDecimal(text);
            if (!parsed.value)
                return parsed.error == ParseError::overflow ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
            value = parsed.value;
        }
    } else {
        value = NumberOf(src);
    }
    if (!value)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_BOOL) {
        out.vt = VT_BOOL;
        // Any nonzero number is true, counted after rounding: "0.4" gives false and "0.6" gives
        // true.
        out.boolVal = *value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Example: VT_I4 300 to VT_UI1 passes 255 and gives DISP_E_OVERFLOW, as does -1 to any
    // unsigned type.
    if (*value < range->min || *value > range->max)
        return DISP_E_OVERFLOW;
    StoreNumber(out, vt, *value);
    return S_OK;
}

HRESULT ToText(const VARIANT& src, unsigned short flags, VARIANT& out) {
    std::u16string text;
    // Without VARIANT_ALPHABOOL a boolean goes through NumberOf and becomes "-1" or "0"; VT_EMPTY
    // becomes the empty string.
    if (src.vt == VT_BOOL && (flags & VARIANT_ALPHABOOL))
        text = src.boolVal ? u"True" : u"False";
    else if (auto value = NumberOf(src))
        text = src.vt == VT_EMPTY ? u"" : DecimalText(*value);
    else
        return DISP_E_TYPEMISMATCH;
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b)
        return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    out.bstrVal = b;
    return S_OK;
}

bool IsKnownTarget(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_ERROR ||
           RangeOf(vt) != nullptr;
}

// The converted value of `src` into `out` (an empty VARIANT); src is not changed.
HRESULT Convert(const VARIANT& src, unsigned short flags, VARTYPE vt, VARIANT& out) {
    // A same-type request is a deep copy, arrays and by-reference values included, and it comes
    // before every other check.
    if (src.vt == vt)
        return VariantCopy(&out, &src);
    // Converting to VT_EMPTY succeeds for any source, arrays included, and leaves out empty.
    if (vt == VT_EMPTY)
        return S_OK;
    if ((src.vt & (VT_ARRAY | VT_BYREF)) || (vt & (VT_ARRAY | VT_BYREF)))
        return DISP_E_TYPEMISMATCH;
    // A target outside the handled set, such as VT_VARIANT, is a bad type rather than a mismatch.
    if (!IsKnownTarget(vt))
        return DISP_E_BADVARTYPE;
    // VT_EMPTY is the only source type that may become VT_NULL.
    if (src.vt == VT_EMPTY && vt == VT_NULL) {
        out.vt = VT_NULL;
        return S_OK;
    }
    // Null, interface and error values convert only to their own type.
    if (vt == VT_NULL || src.vt == VT_NULL || vt == VT_UNKNOWN || src.vt == VT_UNKNOWN ||
        src.vt == VT_ERROR || vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_BSTR)
        return ToText(src, flags, out);
    return ToNumber(src, vt, out);
}

} // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, unsigned short flags, VARTYPE vt) {
    if (!dest || !src)
        return E_INVALIDARG;
    VARIANT result;
    // result owns whatever Convert allocates until it is handed to dest or cleared.
    VariantInit(&result);
    if (const HRESULT hr = Convert(*src, flags, vt, result); FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // Only now is dest touched: it may be src, and a failed conversion leaves it as it was.
    if (const HRESULT hr = VariantClear(dest); FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}
