/*
 * Collects fields in order and later sets them on a message as group members. The first sixteen
 * entries and 256 copied characters live inside the set, while extra entries go to a vector and
 * oversized values to a list whose strings never move. Every stored view therefore stays valid for
 * the set's life.
 */
#include "components/codec-exchange/field_sets.h"

#include <algorithm>

namespace mvr::xc {

FieldSet& FieldSet::Add(FieldID id, std::u16string_view value, std::u16string_view name) {
    Push(Entry{id, Keep(value), name, false});
    return *this;
}

// An empty value goes through Keep, which gives a zero-length view into the set's own characters.
FieldSet& FieldSet::AddLasting(FieldID id, std::u16string_view value, std::u16string_view name) {
    if (value.empty())
        return Add(id, value, name);
    Push(Entry{id, value, name, true});
    return *this;
}

void FieldSet::Push(const Entry& entry) {
    if (size_ < entries_.size())
        entries_[size_++] = entry;
    else
        more_.push_back(entry);
}

// A value goes inline only if it fits what is left: with 250 characters used, a 10-character value
// goes to long_, while a later 3-character one still fits inline.
std::u16string_view FieldSet::Keep(std::u16string_view value) {
    if (value.size() <= chars_.size() - used_) {
        char16_t* at = chars_.data() + used_;
        std::copy(value.begin(), value.end(), at);
        used_ += value.size();
        return {at, value.size()};
    }
    return long_.emplace_front(value);
}

HRESULT FieldSet::Put(const MessageFields& message, const Entry& field) {
    return field.lasting ? message.SetView(field.id, field.value, field.name, kGroupPosition)
                         : message.Set(field.id, field.value, field.name, kGroupPosition);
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

// A success code other than S_OK comes back as S_OK; the first failure stops the walk and is
// returned.
HRESULT FieldSet::SetAll(const MessageFields& message) const {
    HRESULT result = S_OK;
    ForEach([&](const Entry& field) {
        result = Put(message, field);
        return SUCCEEDED(result);
    });
    return FAILED(result) ? result : S_OK;
}

HRESULT FieldSet::SetEach(const MessageFields& message) const {
    HRESULT result = S_OK;
    ForEach([&](const Entry& field) {
        result = Put(message, field);
        return true;
    });
    return result;
}

} // namespace mvr::xc
