#pragma once
// Copying the short texts of fields into the message's arena without a library call per
// text: most names and values are a few characters long, so they go as one or two pairs
// of overlapping four-character words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mvr::parcel::text_copy {

constexpr std::size_t kWord = 4; // characters in a word

inline std::uint64_t Load(const char16_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

inline void Put(char16_t* at, std::uint64_t word) {
    std::memcpy(at, &word, sizeof word);
}

// Not zero when one of the word's four characters is a NUL.
inline std::uint64_t NulIn(std::uint64_t word) {
    constexpr std::uint64_t kLows = 0x0001000100010001;
    constexpr std::uint64_t kHighs = 0x8000800080008000;
    return (word - kLows) & ~word & kHighs;
}

// Copies characters from `from` on until the end or a NUL; gives where it stopped.
inline std::size_t CopyCharsUpToNul(char16_t* out, std::u16string_view text, std::size_t from) {
    std::size_t i = from;
    for (; i < text.size() && text[i] != u'\0'; ++i)
        out[i] = text[i];
    return i;
}

// Copies `text` up to its first NUL to `out`, which has room for all of it; gives the
// number of characters copied.
inline std::size_t CopyUpToNul(char16_t* out, std::u16string_view text) {
    const char16_t* in = text.data();
    const std::size_t size = text.size();
    if (size < kWord)
        return CopyCharsUpToNul(out, text, 0);
    if (size <= 2 * kWord) {
        const std::uint64_t head = Load(in);
        const std::uint64_t tail = Load(in + size - kWord);
        if ((NulIn(head) | NulIn(tail)) != 0)
            return CopyCharsUpToNul(out, text, 0);
        Put(out, head);
        Put(out + size - kWord, tail);
        return size;
    }
    std::size_t i = 0;
    for (; i + kWord <= size; i += kWord) {
        const std::uint64_t word = Load(in + i);
        if (NulIn(word) != 0)
            return CopyCharsUpToNul(out, text, i);
        Put(out + i, word);
    }
    if (i < size) {
        // The last word overlaps what was copied, which holds no NUL.
        const std::uint64_t tail = Load(in + size - kWord);
        if (NulIn(tail) != 0)
            return CopyCharsUpToNul(out, text, i);
        Put(out + size - kWord, tail);
    }
    return size;
}

// Copies the whole of `text` to `out`.
inline void CopyAll(char16_t* out, std::u16string_view text) {
    const char16_t* in = text.data();
    const std::size_t size = text.size();
    if (size < kWord) {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = in[i];
    } else if (size <= 2 * kWord) {
        const std::uint64_t head = Load(in);
        const std::uint64_t tail = Load(in + size - kWord);
        Put(out, head);
        Put(out + size - kWord, tail);
    } else if (size <= 4 * kWord) {
        const std::uint64_t w0 = Load(in);
        const std::uint64_t w1 = Load(in + kWord);
        const std::uint64_t w2 = Load(in + size - 2 * kWord);
        const std::uint64_t w3 = Load(in + size - kWord);
        Put(out, w0);
        Put(out + kWord, w1);
        Put(out + size - 2 * kWord, w2);
        Put(out + size - kWord, w3);
    } else {
        std::memcpy(out, in, size * sizeof(char16_t));
    }
}

} // namespace mvr::parcel::text_copy
