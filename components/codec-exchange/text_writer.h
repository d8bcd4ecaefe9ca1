#pragma once
// The text Format writes: blank-filled, with a hard cap. Every write is bounded by the
// cap; a write that would pass it writes nothing and is refused, so a value far longer
// than its field, or a long depository text, can never write beyond the text.
#include "platform/base/hresult.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace mvr::xc {

// Room for an MS with its depository text (the longest text any layout writes).
inline constexpr std::size_t kMaxFormattedLength = 32768;

class TextWriter {
public:
    explicit TextWriter(std::size_t cap = kMaxFormattedLength) : cap_(cap) {}

    // The position the next field starts at.
    std::size_t Position() const { return position_; }
    void Advance(int width) { position_ += static_cast<std::size_t>(std::max(width, 0)); }

    // Writes `text` at the current position (over what stands there).
    HRESULT Put(std::u16string_view text) { return PutAt(position_, text); }
    // Writes `text` `offset` characters after the current position.
    HRESULT PutAfter(std::size_t offset, std::u16string_view text) {
        if (offset > cap_)
            return Refuse();
        return PutAt(position_ + offset, text);
    }
    // Writes `text` left-justified in `width` characters; a longer text is written whole.
    HRESULT PutLeft(std::u16string_view text, int width) {
        const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
        if (const HRESULT hr = Put(text); FAILED(hr))
            return hr;
        if (text.size() < w)
            return PutAt(position_ + text.size(), std::u16string(w - text.size(), u' '));
        return S_OK;
    }

    // Whether a write was refused for passing the cap.
    bool Overflowed() const { return overflowed_; }

    // The text: up to the end of the last write or the position reached, whichever is
    // further; what no write reached is blank.
    std::u16string Text() const {
        std::u16string out = text_;
        out.resize(std::max(last_end_, std::min(position_, cap_)), u' ');
        return out;
    }

private:
    HRESULT Refuse() {
        overflowed_ = true;
        return E_INVALIDARG;
    }
    HRESULT PutAt(std::size_t at, std::u16string_view text) {
        if (at > cap_ || text.size() > cap_ - at)
            return Refuse();
        if (text_.size() < at + text.size())
            text_.resize(at + text.size(), u' ');
        std::copy(text.begin(), text.end(), text_.begin() + static_cast<std::ptrdiff_t>(at));
        last_end_ = at + text.size();
        return S_OK;
    }

    std::size_t cap_;
    std::size_t position_ = 0;
    std::size_t last_end_ = 0;
    bool overflowed_ = false;
    std::u16string text_;
};

} // namespace mvr::xc
