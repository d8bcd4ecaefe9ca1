#pragma once
// Exchange texts for tests: blanks of a layout's length with values put at positions.
#include <string>
#include <string_view>

namespace mvr::xc::testing {

class TextBuilder {
public:
    TextBuilder(std::string_view code, std::size_t length) : text_(length, u' ') { Put(0, code); }
    // Writes `value` from `at`; a value running past the end is cut there.
    TextBuilder& Put(std::size_t at, std::string_view value) {
        for (std::size_t i = 0; i < value.size() && at + i < text_.size(); ++i)
            text_[at + i] = static_cast<char16_t>(value[i]);
        return *this;
    }
    TextBuilder& Put(std::size_t at, std::u16string_view value) {
        for (std::size_t i = 0; i < value.size() && at + i < text_.size(); ++i)
            text_[at + i] = value[i];
        return *this;
    }
    TextBuilder& Append(std::string_view value) {
        text_.append(value.begin(), value.end());
        return *this;
    }
    const std::u16string& Text() const { return text_; }
    operator std::u16string() const { return text_; }

private:
    std::u16string text_;
};

} // namespace mvr::xc::testing
