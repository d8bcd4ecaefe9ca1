#pragma once
// BSTR: a length-prefixed UTF-16 buffer. The pointer addresses the first character;
// the 32-bit byte length sits before it and a NUL after the last character. A null
// BSTR is distinct from an empty one; embedded NULs are allowed.
#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <utility>

using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);              // null for null
BSTR SysAllocStringLen(const OLECHAR* text, UINT len); // text may be null: zero-filled
BSTR SysAllocStringByteLen(const char* bytes, UINT len);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);     // characters; 0 for null
UINT SysStringByteLen(BSTR text); // bytes; 0 for null
int SysReAllocStringLen(BSTR* text, const OLECHAR* src, UINT len);

namespace mvr {

// Owning BSTR. Holds null until given a value.
class Bstr {
public:
    Bstr() = default;
    Bstr(std::u16string_view text) : p_(SysAllocStringLen(text.data(), UINT(text.size()))) {}
    Bstr(const char16_t* text) : p_(SysAllocString(text)) {}
    Bstr(const Bstr& o) : p_(Duplicate(o.p_)) {}
    Bstr(Bstr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~Bstr() { SysFreeString(p_); }
    Bstr& operator=(Bstr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes ownership of an allocated BSTR.
    static Bstr Adopt(BSTR p) {
        Bstr b;
        b.p_ = p;
        return b;
    }
    // A copy of a borrowed BSTR (null stays null).
    static Bstr Copy(BSTR p) { return Adopt(Duplicate(p)); }

    BSTR Get() const { return p_; }
    [[nodiscard]] BSTR Detach() { return std::exchange(p_, nullptr); }
    BSTR* Put() {
        SysFreeString(std::exchange(p_, nullptr));
        return &p_;
    }
    bool IsNull() const { return p_ == nullptr; }
    UINT Length() const { return SysStringLen(p_); }
    std::u16string_view View() const {
        return p_ ? std::u16string_view(p_, Length()) : std::u16string_view();
    }
    std::u16string Str() const { return std::u16string(View()); }

private:
    // Byte for byte, so that a string of odd byte length keeps its last byte.
    static BSTR Duplicate(BSTR p) {
        return p ? SysAllocStringByteLen(reinterpret_cast<const char*>(p), SysStringByteLen(p))
                 : nullptr;
    }

    BSTR p_ = nullptr;
};

// A borrowed BSTR as a view (empty for null).
inline std::u16string_view BstrView(BSTR p) {
    return p ? std::u16string_view(p, SysStringLen(p)) : std::u16string_view();
}

} // namespace mvr
