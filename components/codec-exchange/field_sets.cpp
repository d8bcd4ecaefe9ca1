#include "components/codec-exchange/field_sets.h"

#include <algorithm>

namespace mvr::xc {

FieldSet& FieldSet::Add(FieldID id, std::u16string_view value, std::u16string_view name) {
    const Entry entry{id, Keep(value), name};
    if (size_ < entries_.size())
        entries_[size_++] = entry;
    else
        more_.push_back(entry);
    return *this;
}

std::u16string_view FieldSet::Keep(std::u16string_view value) {
    if (value.size() <= chars_.size() - used_) {
        char16_t* at = chars_.data() + used_;
        std::copy(value.begin(), value.end(), at);
        used_ += value.size();
        return {at, value.size()};
    }
    return long_.emplace_front(value);
}

template <class Fn> void FieldSet::ForEach(Fn fn) const {
    for (std::size_t i = 0; i < size_; ++i) {
        if (!fn(entries_[i]))
            return;
    }
    for (const Entry& entry : more_) {
        if (!fn(entry))
            return;
    }
}

HRESULT FieldSet::SetAll(const MessageFields& message) const {
    HRESULT result = S_OK;
    ForEach([&](const Entry& field) {
        result = message.Set(field.id, field.value, field.name, kGroupPosition);
        return SUCCEEDED(result);
    });
    return FAILED(result) ? result : S_OK;
}

HRESULT FieldSet::SetEach(const MessageFields& message) const {
    HRESULT result = S_OK;
    ForEach([&](const Entry& field) {
        result = message.Set(field.id, field.value, field.name, kGroupPosition);
        return true;
    });
    return result;
}

} // namespace mvr::xc
