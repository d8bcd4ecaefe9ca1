/*
 * Reads settings through an IConfigAndReport, trying the primary section and then the fallback
 * section whenever the first read fails. Texts, narrowed texts, numbers and flags all follow that
 * same order.
 */
#include "components/configlog/section_reader.h"

#include "platform/text/convert.h"

namespace mvr {

HRESULT SectionReader::String(std::u16string_view section, std::u16string_view name,
                              std::u16string& out) {
    Bstr value;
    const HRESULT hr = config->GetConfigString(Bstr(section).Get(), Bstr(name).Get(), value.Put());
    if (SUCCEEDED(hr)) {
        const auto view = value.View();
        // The BSTR from GetConfigString keeps the stored NUL, so the text is cut at its first NUL.
        out.assign(view.substr(0, view.find(u'\0')));
    }
    return hr;
}

HRESULT SectionReader::Text(std::u16string_view name, std::u16string& out) {
    const HRESULT hr = String(primary, name, out);
    // Any failure of the primary read falls back, not only a missing value; the caller sees the
    // fallback's result.
    return SUCCEEDED(hr) ? hr : String(fallback, name, out);
}

HRESULT SectionReader::Narrow(std::u16string_view name, std::string& out) {
    std::u16string wide;
    const HRESULT hr = Text(name, wide);
    if (SUCCEEDED(hr))
        out = text::Narrow(wide);
    return hr;
}

HRESULT SectionReader::Number(std::u16string_view name, ULONG& out) {
    HRESULT hr = config->GetConfigNumber(Bstr(primary).Get(), Bstr(name).Get(), &out);
    if (FAILED(hr))
        hr = config->GetConfigNumber(Bstr(fallback).Get(), Bstr(name).Get(), &out);
    return hr;
}

HRESULT SectionReader::Flag(std::u16string_view name, bool& out) {
    // Starts from the default so that, when neither section holds the value, Number leaves it
    // unchanged; a successful read of any non-zero number gives true.
    ULONG value = out ? 1 : 0;
    const HRESULT hr = Number(name, value);
    out = value != 0;
    return hr;
}

} // namespace mvr
