// BSTR layout: [UINT byte length][characters][NUL character]. The pointer handed out
// addresses the characters; the prefix and the terminator are ours to manage.
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kPrefix = sizeof(UINT);
constexpr std::size_t kTerminator = sizeof(OLECHAR);
// The byte length must fit the 32-bit prefix.
constexpr std::size_t kMaxBytes = std::numeric_limits<UINT>::max() - kPrefix - kTerminator;

char* Block(BSTR text) {
    return reinterpret_cast<char*>(text) - kPrefix;
}

// A BSTR of `bytes` bytes, the content copied from `src` (or zeroes for null).
BSTR AllocateBytes(const void* src, std::size_t bytes) {
    if (bytes > kMaxBytes)
        return nullptr;
    auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + kTerminator));
    if (!block)
        return nullptr;
    const UINT length = static_cast<UINT>(bytes);
    std::memcpy(block, &length, kPrefix);
    if (src)
        std::memmove(block + kPrefix, src, bytes);
    else
        std::memset(block + kPrefix, 0, bytes);
    std::memset(block + kPrefix + bytes, 0, kTerminator);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

} // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    std::size_t len = 0;
    while (text[len] != 0)
        ++len;
    return AllocateBytes(text, len * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
    return AllocateBytes(text, std::size_t{len} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT len) {
    return AllocateBytes(bytes, len);
}

void SysFreeString(BSTR text) {
    if (text)
        std::free(Block(text));
}

UINT SysStringByteLen(BSTR text) {
    if (!text)
        return 0;
    UINT length = 0;
    std::memcpy(&length, Block(text), kPrefix);
    return length;
}

UINT SysStringLen(BSTR text) {
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

int SysReAllocStringLen(BSTR* text, const OLECHAR* src, UINT len) {
    if (!text)
        return FALSE;
    // Allocate before freeing: `src` may point into the old string.
    BSTR fresh = SysAllocStringLen(src, len);
    if (!fresh)
        return FALSE;
    SysFreeString(*text);
    *text = fresh;
    return TRUE;
}
