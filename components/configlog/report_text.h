#pragma once
// Texts shared by both config-and-log components.
#include "platform/base/hresult.h"
#include "platform/com/bstr.h"

#include <string>
#include <string_view>

namespace mvr::configlog {

// A BSTR as the C string it stands for: up to its first NUL; empty for null.
std::u16string_view CText(BSTR text);

// A report argument: its C string, or "<MISSING>" for null.
std::u16string_view TextOrMissing(BSTR text);

// The system's message text for a code without its line end; empty when there is none.
std::u16string SystemText(HRESULT code);

// Whether a configuration value holds a secret that no trace or debug text may show.
bool IsSecretName(std::u16string_view name);

// What a trace shows of a configuration value with this name.
std::u16string_view Shown(std::u16string_view name, std::u16string_view value);

} // namespace mvr::configlog
