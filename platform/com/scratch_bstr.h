#pragma once
// A BSTR for passing borrowed texts into calls that only read them (message fields):
// the length prefix, the characters and the closing NUL are written into a buffer
// this object owns, so no string is allocated per field. Short texts use the inline
// buffer; a longer one takes one heap buffer that is reused for every later text.
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace mvr::com {

class ScratchBstr {
public:
    ScratchBstr() = default;
    ScratchBstr(const ScratchBstr&) = delete;
    ScratchBstr& operator=(const ScratchBstr&) = delete;

    // Valid until the next Set or the end of this object.
    BSTR Set(std::u16string_view text) {
        std::uint32_t* block = Block(text.size());
        const auto bytes = static_cast<std::uint32_t>(text.size() * sizeof(char16_t));
        std::memcpy(block, &bytes, sizeof bytes);
        auto* chars = reinterpret_cast<char16_t*>(block + 1);
        if (!text.empty())
            std::memcpy(chars, text.data(), text.size() * sizeof(char16_t));
        chars[text.size()] = u'\0';
        return chars;
    }

private:
    static constexpr std::size_t kInlineChars = 256;
    // Room for the 32-bit prefix, `length` characters and the NUL, in 32-bit units so
    // that the prefix is aligned as a BSTR's is.
    static constexpr std::size_t Units(std::size_t length) { return 1 + (length + 2) / 2; }
    static constexpr std::size_t kInlineUnits = 1 + (kInlineChars + 2) / 2;

    std::uint32_t* Block(std::size_t length) {
        if (length <= kInlineChars)
            return inline_;
        if (length > heap_chars_) {
            heap_ = std::make_unique_for_overwrite<std::uint32_t[]>(Units(length));
            heap_chars_ = length;
        }
        return heap_.get();
    }

    std::uint32_t inline_[kInlineUnits];
    std::unique_ptr<std::uint32_t[]> heap_;
    std::size_t heap_chars_ = 0;
};

} // namespace mvr::com
