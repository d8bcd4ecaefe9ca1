/*
 * Text helpers shared by the config-and-log components: cutting BSTRs at their first NUL, trimming
 * the line end off system messages, and recognising configuration names whose values must be
 * masked.
 */
#include "components/configlog/report_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace mvr::configlog {

std::u16string_view CText(BSTR text) {
    const std::u16string_view whole = BstrView(text);
    // When there is no NUL, find returns npos and substr keeps the whole text.
    return whole.substr(0, whole.find(u'\0'));
}

std::u16string_view TextOrMissing(BSTR text) {
    return text ? CText(text) : u"<MISSING>";
}

std::u16string SystemText(HRESULT code) {
    std::u16string text = FormatMessageText(code);
    const std::size_t n = text.size();
    // Removes two characters when the second-last is CR or LF, otherwise one trailing LF; for
    // example, text\r\n becomes text.
    if (n >= 2 && (text[n - 2] == u'\r' || text[n - 2] == u'\n'))
        text.resize(n - 2);
    else if (n >= 1 && text[n - 1] == u'\n')
        text.resize(n - 1);
    return text;
}

namespace {

constexpr std::array<std::u16string_view, 2> kSecretWords = {u"password", u"pswrd"};

char16_t Lower(char16_t c) {
    // Only ASCII letters are folded, so the secret test ignores case for ASCII letters only.
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

} // namespace

bool IsSecretName(std::u16string_view name) {
    std::u16string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::u16string_view word) {
        // A substring match, so DbPassword and PSWRD_2 both count as secret.
        return lower.find(word) != std::u16string::npos;
    });
}

std::u16string_view Shown(std::u16string_view name, std::u16string_view value) {
    return IsSecretName(name) ? u"****" : value;
}

} // namespace mvr::configlog
