#pragma once
// Reading a component's settings through the config-and-log component: each value from the
// component's own section first (Schedulers\<scheduler>\...), then from its component-wide
// section. Texts end at their first NUL, as the registry stores them.
#include "interfaces/config_and_report.h"

#include <string>
#include <string_view>

namespace mvr {

struct SectionReader {
    IConfigAndReport* config;
    std::u16string primary, fallback;

    // One section only.
    HRESULT String(std::u16string_view section, std::u16string_view name, std::u16string& out);
    HRESULT Text(std::u16string_view name, std::u16string& out);
    // A text narrowed to its 8-bit form.
    HRESULT Narrow(std::u16string_view name, std::string& out);
    // Left as it is when neither section holds the value.
    HRESULT Number(std::u16string_view name, ULONG& out);
    // A number read as non-zero; `out` is its default.
    HRESULT Flag(std::u16string_view name, bool& out);
};

} // namespace mvr
