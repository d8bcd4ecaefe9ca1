/*
 * Copies a control text and, when the three characters at offset 4 read 407, overwrites everything
 * from offset 11 up to the first NUL or the end with asterisks; the narrow and UTF-16 overloads
 * share one template.
 */
#include "transports/tcp/login_mask.h"

namespace mvr4::server::rare {
namespace {

constexpr std::size_t kCodeOffset = 4;
constexpr std::size_t kHeaderSize = 11;

template <class Char> std::basic_string<Char> Masked(std::basic_string_view<Char> text) {
    std::basic_string<Char> out(text);
    const bool login = text.size() > kCodeOffset + 2 && text[kCodeOffset] == Char('4') &&
                       text[kCodeOffset + 1] == Char('0') && text[kCodeOffset + 2] == Char('7');
    if (!login)
        return out;
    // Example: "ABCD407xxxxSECRET" becomes "ABCD407xxxx******"; a text of 11 characters or fewer
    // comes back unchanged.
    for (std::size_t i = kHeaderSize; i < out.size() && out[i] != Char(0); ++i)
        out[i] = Char('*');
    return out;
}

} // namespace

std::string MaskLogin(std::string_view text) {
    return Masked(text);
}

std::u16string MaskLogin(std::u16string_view text) {
    return Masked(text);
}

} // namespace mvr4::server::rare
