#pragma once
// Fields a converter collects before it sets any, so that a field found missing half way
// leaves the message untouched. A set holds copies of its values; a set of the usual size
// keeps them within itself and allocates nothing.
#include "components/codec-exchange/message_fields.h"

#include <array>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::xc {

class FieldSet {
public:
    FieldSet() = default;
    // The entries view the set's own storage.
    FieldSet(const FieldSet&) = delete;
    FieldSet& operator=(const FieldSet&) = delete;

    FieldSet& Add(FieldID id, std::u16string_view value, std::u16string_view name = {});
    // A value that lives as long as the fields (a constant, the sink's own): not copied,
    // set as a view. An empty one is added as Add adds it.
    FieldSet& AddLasting(FieldID id, std::u16string_view value, std::u16string_view name = {});
    // A value MessageFields::View gave into `buffer`: copied only when it is there.
    FieldSet& AddRead(FieldID id, std::u16string_view value, const std::u16string& buffer,
                      std::u16string_view name = {}) {
        return MessageFields::Lasting(value, buffer) ? AddLasting(id, value, name)
                                                     : Add(id, value, name);
    }

    // Sets them in order as group members; stops at the first failure.
    HRESULT SetAll(const MessageFields& message) const;
    // Sets every one whatever the others give; returns the last result.
    HRESULT SetEach(const MessageFields& message) const;

private:
    struct Entry {
        FieldID id;
        std::u16string_view value;
        std::u16string_view name;
        bool lasting;
    };
    static constexpr std::size_t kInlineFields = 16;
    static constexpr std::size_t kInlineChars = 256;

    std::u16string_view Keep(std::u16string_view value);
    void Push(const Entry& entry);
    static HRESULT Put(const MessageFields& message, const Entry& field);
    template <class Fn> void ForEach(Fn fn) const;

    // Only the first size_ entries and used_ characters are ever read: the room is left
    // uninitialised, as a set is made afresh for every converter call.
    std::array<Entry, kInlineFields> entries_;
    std::size_t size_ = 0;
    std::vector<Entry> more_; // entries beyond the inline ones
    std::array<char16_t, kInlineChars> chars_;
    std::size_t used_ = 0;
    std::forward_list<std::u16string> long_; // values that found no inline room
};

} // namespace mvr::xc
