#pragma once
// Registry keys a component class writes beside those of the class registration:
// categories, the type library and the like.
#include "platform/base/hresult.h"

#include <span>
#include <string_view>

namespace mvr::configlog {

// One string value below HKEY_CLASSES_ROOT (name null: the key's default value).
struct ClassValue {
    std::u16string_view key;
    const char16_t* name;
    std::u16string_view data;
};

HRESULT WriteClassValues(std::span<const ClassValue> values);

} // namespace mvr::configlog
