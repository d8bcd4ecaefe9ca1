#pragma once
// Fields a converter collects before it sets any, so that a field found missing half way
// leaves the message untouched.
#include "components/codec-exchange/message_fields.h"

#include <string>
#include <string_view>
#include <vector>

namespace mvr::xc {

class FieldSet {
public:
    FieldSet& Add(FieldID id, std::u16string_view value, std::u16string_view name = {}) {
        fields_.push_back({id, std::u16string(value), name});
        return *this;
    }

    // Sets them in order as group members; stops at the first failure.
    HRESULT SetAll(const MessageFields& message) const;
    // Sets every one whatever the others give; returns the last result.
    HRESULT SetEach(const MessageFields& message) const;

private:
    struct Entry {
        FieldID id;
        std::u16string value;
        std::u16string_view name;
    };
    std::vector<Entry> fields_;
};

} // namespace mvr::xc
